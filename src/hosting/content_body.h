// The body of the standalone server's answers: content text, or a content source read
// while the answer is written.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "hosting/content_source.h"

namespace kiv::hosting {

struct ContentBody {
  struct value_type {
    std::string text;
    std::unique_ptr<ContentSource> source;  // when set, the content instead of `text`
  };

  static std::uint64_t size(const value_type& body) {
    return body.source ? body.source->size() : body.text.size();
  }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    // The serializer asks for the next piece only once the previous one is written, so a
    // source's piece stays valid for as long as it is needed.
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      if (body_.source) {
        const std::string_view piece = body_.source->Next();
        if (piece.empty()) return boost::none;
        return std::make_pair(const_buffers_type(piece.data(), piece.size()), true);
      }
      if (std::exchange(done_, true) || body_.text.empty()) return boost::none;
      return std::make_pair(const_buffers_type(body_.text.data(), body_.text.size()), false);
    }

   private:
    const value_type& body_;
    bool done_ = false;
  };
};

}  // namespace kiv::hosting
