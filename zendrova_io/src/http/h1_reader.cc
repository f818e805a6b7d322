// The one source file that parses HTTP/1 with Boost.Beast's basic_parser.

#include "http/h1_reader.h"

#include "zendrova_io/ascii.h"

// The parser's own debug assertions are off in every build, as they are in release
// builds: one of them (a final chunk re-parsed from fewer than five bytes) fires on
// valid input fed a byte at a time, which would let a client abort a debug server. The
// parsing itself is the same either way; sanitizers still check its memory accesses.
#define BOOST_DISABLE_ASSERTS

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>

namespace zendrova_io::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

class H1RequestReader::Parser final : public bhttp::basic_parser<true> {
public:
    explicit Parser(H1Head* head) : head_(head) {}

    H1Head* head_;
    std::deque<Bytes>* out = nullptr;
    std::optional<H1Error> refusal;
    bool header_done = false;
    bool saw_te = false;

private:
    void fail(beast::error_code& ec, int status, std::string reason) {
        refusal = H1Error{status, std::move(reason)};
        ec = bhttp::error::bad_value;
    }

    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                         int version, beast::error_code& ec) override {
        // Only origin form: the signature layer signs the path and query as sent, and a
        // target naming another authority would route by a host nobody checked.
        if (target.empty() || target[0] != '/') {
            fail(ec, 400, "request target not in origin form");
            return;
        }
        // Room for the fields of most requests, so the map grows once.
        head_->headers.reserve(12);
        head_->method.assign(method.data(), method.size());
        head_->target.assign(target.data(), target.size());
        head_->version = version;
    }

    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

    void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                       beast::error_code& ec) override {
        if (header_done) return;  // trailer fields of a chunked body are dropped
        const std::string_view v(value.data(), value.size());
        if (f == bhttp::field::transfer_encoding) {
            // One coding only, "chunked": anything else would leave the body's end to
            // guesswork, which is how requests are smuggled past a front end.
            if (saw_te || !ascii_iequals(trim_blank(v), "chunked")) {
                fail(ec, 400, "unsupported transfer-encoding");
                return;
            }
            saw_te = true;
        }
        if (f == bhttp::field::expect && head_->version == 11 &&
            ascii_iequals(trim_blank(v), "100-continue")) {
            head_->expect_continue = true;
        }
        head_->headers.append(std::string_view(name.data(), name.size()), v);
    }

    void on_header_impl(beast::error_code&) override {
        header_done = true;
        head_->keep_alive = keep_alive();
        head_->chunked = chunked();
        const auto len = content_length();
        if (head_->chunked) {
            head_->content_length.reset();
        } else {
            head_->content_length = len ? *len : 0;
        }
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
        if (!body.empty()) {
            out->push_back(Bytes::copy_from(std::string_view(body.data(), body.size())));
        }
        return body.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   beast::error_code&) override {
        if (!body.empty()) {
            out->push_back(Bytes::copy_from(std::string_view(body.data(), body.size())));
        }
        return body.size();
    }

    void on_finish_impl(beast::error_code&) override {}
};

struct H1RequestReader::ParserSlot {
    std::optional<Parser> parser;
};

H1RequestReader::H1RequestReader(std::size_t head_limit)
    : head_limit_(head_limit), slot_(std::make_unique<ParserSlot>()) {
    reset();
}
H1RequestReader::~H1RequestReader() = default;

void H1RequestReader::reset() {
    head_ = H1Head{};
    head_taken_ = 0;
    parser_ = &slot_->parser.emplace(&head_);
    parser_->header_limit(static_cast<std::uint32_t>(head_limit_));
    // Bodies stream to the handler, which applies its own limits.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->eager(false);
}

Result<H1HeadProgress, H1Error> H1RequestReader::read_head(std::string_view in) {
    const H1Error too_large{431, "request header fields too large"};
    beast::error_code ec;
    const std::size_t used = parser_->put(boost::asio::const_buffer(in.data(), in.size()), ec);
    // The parser takes the request line and whole fields as soon as it has them and only
    // bounds the piece it is given, so the limit is kept here over the pieces together.
    head_taken_ += used;
    if (ec == bhttp::error::need_more) {
        if (head_taken_ + (in.size() - used) >= head_limit_) return unexpected(too_large);
        return H1HeadProgress{used, false};
    }
    if (ec) {
        if (parser_->refusal) return unexpected(*parser_->refusal);
        if (ec == bhttp::error::header_limit) return unexpected(too_large);
        return unexpected(H1Error{400, ec.message()});
    }
    if (head_taken_ > head_limit_) return unexpected(too_large);
    return H1HeadProgress{used, parser_->is_header_done()};
}

Result<std::size_t, H1Error> H1RequestReader::read_body(std::string_view in,
                                                        std::deque<Bytes>& out) {
    parser_->out = &out;
    std::size_t used = 0;
    while (!parser_->is_done() && used < in.size()) {
        beast::error_code ec;
        const std::size_t n =
            parser_->put(boost::asio::const_buffer(in.data() + used, in.size() - used), ec);
        used += n;
        if (ec == bhttp::error::need_more) break;
        if (ec) {
            parser_->out = nullptr;
            return unexpected(H1Error{400, ec.message()});
        }
        if (n == 0) break;
    }
    parser_->out = nullptr;
    return used;
}

bool H1RequestReader::done() const { return parser_->is_done(); }

}  // namespace zendrova_io::http::detail
