// Failures carry a type name and a message. The type name is what error pages and the
// "Application Error" line show, so every error class names itself.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace kiv {

class Exception : public std::exception {
 public:
  Exception(std::string type_name, std::string message)
      : type_name_(std::move(type_name)), message_(std::move(message)) {}

  const std::string& type_name() const noexcept { return type_name_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string type_name_;
  std::string message_;
};

// Declares an error class whose type name is its own class name.
#define KIV_DECLARE_EXCEPTION(Name, Base)                                    \
  class Name : public Base {                                                 \
   public:                                                                   \
    explicit Name(std::string message) : Base(#Name, std::move(message)) {} \
                                                                             \
   protected:                                                                \
    Name(std::string type_name, std::string message)                         \
        : Base(std::move(type_name), std::move(message)) {}                  \
  }

// The general error of the service's own code.
KIV_DECLARE_EXCEPTION(Error, Exception);
// Raised by the socket layer and the block protocol.
KIV_DECLARE_EXCEPTION(ESocketError, Exception);
// Raised by the web request handler (pool limit, sending).
KIV_DECLARE_EXCEPTION(EWebServerException, Exception);
// Bad settings: config file, command line, registry store.
KIV_DECLARE_EXCEPTION(EConfigError, Exception);

// The type name and message of any exception, for errors that did not come from our code.
inline std::pair<std::string, std::string> DescribeException(const std::exception& e) {
  if (auto* k = dynamic_cast<const Exception*>(&e)) return {k->type_name(), k->message()};
  return {"Exception", e.what()};
}

}  // namespace kiv
