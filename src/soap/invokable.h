// What a SOAP-callable interface is at run time: its operations with their parameter
// names, passing modes and types, and the binding from a decoded call to the C++ method.
// An interface is declared once, as a C++ abstract class plus one table that names its
// methods in declaration order:
//
//   const InterfaceType& IKivDataType() {
//     static const InterfaceType type("IKivData", "KivDataIntf", "{F6CA...}", nullptr, {
//         Method("GetAllData", &IKivData::GetAllData),
//         Method("GetUserData", &IKivData::GetUserData, {"Name"}),
//         Method("MakeXMLStr", &IKivData::MakeXMLStr, {"Node", "Value"}),
//     });
//     return type;
//   }
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/errors.h"
#include "platform/text_buffers.h"

namespace kiv::soap {

// The base of every object that carries out SOAP calls.
class Invokable {
 public:
  virtual ~Invokable() = default;
};

// A value of the "any" type (xs:anyType), held as the markup or text it arrived as.
struct AnyValue {
  std::string xml;
  bool operator==(const AnyValue&) const = default;
};

// A string result already escaped as XML character data, in pieces that follow one another:
// declared as a string (xs:string) and written into the response as it stands. A service that
// builds a large text escapes each part as it appends it, instead of the envelope escaping the
// whole text once more, and in pieces needs no one large buffer for it.
// A result only: a request's string parameters arrive as std::string.
struct EscapedString {
  std::vector<TextBuffer> pieces;
  bool operator==(const EscapedString&) const = default;
};

// An array of text (xs:string items, SOAP-ENC:Array on the wire).
using StringArray = std::vector<std::string>;

// Output and in-out parameters: the method writes through `value`.
template <class T>
struct Out {
  T& value;
};
template <class T>
struct Var {
  T& value;
};

// One decoded parameter or result value.
using Value = std::variant<std::monostate, std::string, int, AnyValue, StringArray, EscapedString>;

enum class ParamMode { In, Var, Out };

// The declared type names that the type registry knows (see type_registry.h).
inline constexpr const char kTypeString[] = "string";
inline constexpr const char kTypeInteger[] = "Integer";
inline constexpr const char kTypeVariant[] = "OleVariant";
inline constexpr const char kTypeStringArray[] = "TWideStringDynArray";

struct ParamInfo {
  std::string name;
  std::string type;  // declared type name
  ParamMode mode = ParamMode::In;
  Value initial;     // the starting value when the request omits the parameter
};

struct MethodInfo {
  std::string name;
  std::vector<ParamInfo> params;
  std::string result_type;  // empty for a procedure
  // Calls the method on `object`, reading and writing `args` (one per parameter).
  std::function<Value(Invokable& object, std::vector<Value>& args)> call;
};

// The run-time type information of one interface.
class InterfaceType {
 public:
  InterfaceType(std::string name, std::string unit, std::string guid,
                const InterfaceType* parent, std::vector<MethodInfo> methods)
      : name_(std::move(name)), unit_(std::move(unit)), guid_(std::move(guid)),
        parent_(parent), methods_(std::move(methods)) {}

  const std::string& name() const { return name_; }
  const std::string& unit() const { return unit_; }
  const std::string& guid() const { return guid_; }
  const InterfaceType* parent() const { return parent_; }
  // The interface's own methods, in declaration order.
  const std::vector<MethodInfo>& own_methods() const { return methods_; }
  // The inherited methods (oldest ancestor first), then the own ones.
  std::vector<const MethodInfo*> AllMethods() const;
  // The first of AllMethods named `name`, ASCII case ignored; null when none is.
  const MethodInfo* FindMethod(std::string_view name) const;

 private:
  std::string name_, unit_, guid_;
  const InterfaceType* parent_;
  std::vector<MethodInfo> methods_;
};

// A call on an object that does not implement the interface it was made through.
KIV_DECLARE_EXCEPTION(ENotImplemented, Exception);

namespace detail {

template <class T> struct TypeName;
template <> struct TypeName<std::string> { static constexpr const char* value = kTypeString; };
template <> struct TypeName<int> { static constexpr const char* value = kTypeInteger; };
template <> struct TypeName<AnyValue> { static constexpr const char* value = kTypeVariant; };
template <> struct TypeName<StringArray> { static constexpr const char* value = kTypeStringArray; };
template <> struct TypeName<EscapedString> { static constexpr const char* value = kTypeString; };

// How a C++ parameter type is passed: by value or const reference (in), Out<T>, Var<T>.
template <class P> struct ParamTraits {
  using Stored = std::remove_cvref_t<P>;
  static constexpr ParamMode mode = ParamMode::In;
  static const Stored& Get(Value& v) { return std::get<Stored>(v); }
};
template <class T> struct ParamTraits<Out<T>> {
  using Stored = T;
  static constexpr ParamMode mode = ParamMode::Out;
  static Out<T> Get(Value& v) { return Out<T>{std::get<T>(v)}; }
};
template <class T> struct ParamTraits<Var<T>> {
  using Stored = T;
  static constexpr ParamMode mode = ParamMode::Var;
  static Var<T> Get(Value& v) { return Var<T>{std::get<T>(v)}; }
};

template <class I, class R, class... A, std::size_t... Is>
Value Call(Invokable& object, R (I::*fn)(A...), std::vector<Value>& args,
           const std::string& method_name, std::index_sequence<Is...>) {
  auto* target = dynamic_cast<I*>(&object);
  if (target == nullptr)
    throw ENotImplemented("Operation " + method_name + " is not implemented by this service");
  if constexpr (std::is_void_v<R>) {
    (target->*fn)(ParamTraits<A>::Get(args[Is])...);
    return Value();
  } else {
    return Value((target->*fn)(ParamTraits<A>::Get(args[Is])...));
  }
}

}  // namespace detail

// Describes method `name` of interface class I, bound to `fn`; `names` are the parameter
// names in declaration order.
template <class I, class R, class... A>
MethodInfo Method(std::string name, R (I::*fn)(A...),
                  std::array<const char*, sizeof...(A)> names = {}) {
  static_assert((!std::is_same_v<typename detail::ParamTraits<A>::Stored, EscapedString> && ...),
                "EscapedString is a result type: parameters are read as std::string");
  MethodInfo info;
  info.name = name;
  [[maybe_unused]] std::size_t i = 0;
  (void)names;
  ((info.params.push_back(ParamInfo{names[i++],
                                    detail::TypeName<typename detail::ParamTraits<A>::Stored>::value,
                                    detail::ParamTraits<A>::mode,
                                    Value(typename detail::ParamTraits<A>::Stored{})})),
   ...);
  if constexpr (!std::is_void_v<R>) info.result_type = detail::TypeName<R>::value;
  info.call = [fn, name](Invokable& object, std::vector<Value>& args) {
    return detail::Call(object, fn, args, name, std::index_sequence_for<A...>{});
  };
  return info;
}

}  // namespace kiv::soap
