/*
 * Carries out the bucket operations by calling the storage engine and turning its results into XML
 * documents or empty statuses. A route entry takes what it needs out of the request, starts a
 * typed handler and passes it through answer, which turns an AppError into a response. A typed
 * handler can thus end in two ways: with an AppError, or with a response, which may itself be a
 * ready-made refusal. Both listing versions share list_page and split_page and differ in how they
 * name the place to resume.
 */
#include "s3/handlers/buckets.h"

#include "s3/documents/listing.h"
#include "s3/documents/time.h"
#include "s3/documents/xml_read.h"
#include "s3/handlers/listing.h"
#include "s3/handlers/object_common.h"
#include "s3/handlers/small_body.h"
#include "zendrova_io/ascii.h"
#include "zendrovad/s3/auth.h"
#include "zendrovad/s3/xml.h"

#include <pugixml.hpp>

#include <utility>

namespace zendrovad::s3 {

using zendrova_io::ascii_iequals;
using zendrova_io::Bytes;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;
using zendrova_io::VersioningStatus;
using zendrova_io::http::Request;
using zendrova_io::http::Response;
using zendrova_storage::StorageError;

namespace {

Response empty_status(int status) { return Response::with_status(status); }

// Joins the two outcomes of a typed handler into one response. The handler's task is taken by
// value, so it lives in this coroutine's frame while it is awaited.
Task<Response> answer(HandlerResult result) {
    Result<Response, AppError> r = co_await std::move(result);
    if (!r) co_return std::move(r).error().into_response();
    co_return std::move(r).value();
}

// Returns an owned copy, so the name stays valid once the request is moved or gone; a missing path
// parameter gives an empty name.
std::string bucket_of(const Request& req) {
    return std::string(req.param("bucket").value_or(std::string_view()));
}

}  // namespace

// `status` must be empty on entry, because a value already there counts as a second Status. After
// Malformed it may still hold the first Status found, so callers go by the return value first.
VersioningParse parse_versioning(std::string_view doc, std::optional<std::string>& status) {
    // The nodes are handles into this document, so it has to outlive root and the loop.
    pugi::xml_document xml;
    const std::optional<pugi::xml_node> root = load_xml_root(xml, doc);
    if (!root) return VersioningParse::Malformed;
    for (pugi::xml_node child : root->children()) {
        // The parser keeps white space between elements as text nodes, which are passed over here
        // together with comments and other elements.
        if (child.type() != pugi::node_element || xml_local_name(child) != "Status") continue;
        if (status) return VersioningParse::Malformed;
        const std::string text = xml_text(child);
        // Surrounding white space is dropped, so " Enabled " reads as "Enabled"; an empty Status
        // element gives a present but empty text, which differs from no Status at all.
        status = std::string(zendrova_io::trim(text, kXmlSpaces));
    }
    return VersioningParse::Ok;
}

// "force", "force=" and "force=TRUE" give true; "force=1" and an absent key give false.
bool force_requested(const BucketQuery& query) {
    return query.force && (query.force->empty() || ascii_iequals(*query.force, "true"));
}

HandlerResult list_buckets(AppState state) {
    Task<Result<std::vector<std::pair<std::string, uint64_t>>, StorageError>> call =
        state.engine().list_buckets();
    auto listed = co_await std::move(call);
    if (!listed) co_return unexpected(AppError(std::move(listed).error()));
    ListAllMyBucketsResult doc;
    doc.buckets.reserve(listed->size());
    // The pairs are bound by reference so that each name can be moved out; the engine's order is
    // kept.
    for (auto& [name, created] : *listed) {
        doc.buckets.push_back(BucketEntry{std::move(name), rfc3339_from_ms(created)});
    }
    co_return Xml(doc.encode()).into_response();
}

HandlerResult put_bucket(AppState state, std::string bucket, BucketQuery query, Request req) {
    // Tested before anything is created: the same PUT route serves both operations, and without
    // this branch a versioning request would go on to create a bucket.
    if (query.versioning) {
        HandlerResult versioning = put_bucket_versioning(state, std::move(bucket), std::move(req));
        co_return co_await std::move(versioning);
    }
    // The request body (a location constraint) is not read: buckets live in the
    // configured region.
    zendrova_io::BucketMeta meta;
    // The clock is read once, so the creation time and the first versioning time of a new bucket
    // are equal.
    meta.created_ms = zendrova_storage::now_ms();
    meta.versioning_status = VersioningStatus::Unversioned;
    meta.versioning_updated_ms = meta.created_ms;
    meta.object_lock_enabled = false;
    Task<Result<void, StorageError>> create = state.engine().create_bucket(std::move(bucket), meta);
    Result<void, StorageError> made = co_await std::move(create);
    if (!made) co_return unexpected(AppError(std::move(made).error()));
    co_return empty_status(200);
}

HandlerResult put_bucket_versioning(AppState state, std::string bucket, Request req) {
    // Checked before the body is read, so a request whose length does not parse is answered
    // without waiting for its body.
    if (!parse_content_length(req.headers)) {
        co_return unexpected(
            AppError(AppError::MalformedRequest{"PutBucketVersioning requires Content-Length"}));
    }
    Task<Result<Bytes, SmallBodyError>> read =
        read_small_body(state.auth(), req, kMaxVersioningBody);
    Result<Bytes, SmallBodyError> body = co_await std::move(read);
    if (!body) {
        // Every case below returns, so past this block `body` holds the bytes. A new Kind needs a
        // returning case of its own.
        SmallBodyError& e = body.error();
        switch (e.kind) {
            case SmallBodyError::Kind::MissingLength:
                co_return unexpected(AppError(
                    AppError::MalformedRequest{"PutBucketVersioning requires Content-Length"}));
            case SmallBodyError::Kind::TooLarge:
                // The number in the text is kMaxVersioningBody written out (64 * 1024 = 65536), so
                // the two have to change together.
                co_return unexpected(
                    AppError(AppError::MalformedRequest{"versioning body exceeds 65536 bytes"}));
            case SmallBodyError::Kind::Refused:
                // The cause is dereferenced without a test, so this kind relies on read_small_body
                // having set it.
                co_return unexpected(std::move(*e.cause));
            case SmallBodyError::Kind::Unreadable:
                // Here the cause may be absent. Only a digest mismatch or a malformed request is
                // passed on as it stands; other causes get the general answer below.
                if (e.cause && (e.cause->kind() == AppErrorKind::BadDigest ||
                                e.cause->kind() == AppErrorKind::MalformedRequest)) {
                    co_return unexpected(std::move(*e.cause));
                }
                co_return unexpected(
                    AppError(AppError::MalformedRequest{"versioning body unreadable"}));
        }
    }
    std::optional<std::string> status;
    // An empty body is refused without being parsed. The Status is copied out as a string, so
    // nothing from here on points into the body.
    if (body->empty() || parse_versioning(body->as_string_view(), status) != VersioningParse::Ok) {
        co_return unexpected(
            AppError(AppError::MalformedRequest{"invalid VersioningConfiguration XML"}));
    }
    VersioningStatus next;
    // The comparison is case-sensitive, and an absent Status equals neither word, so "enabled", an
    // empty Status and a document without one all end in the last branch.
    if (status == "Enabled") {
        next = VersioningStatus::Enabled;
    } else if (status == "Suspended") {
        next = VersioningStatus::Suspended;
    } else {
        co_return unexpected(
            AppError(AppError::MalformedRequest{"versioning Status must be Enabled or Suspended"}));
    }
    Task<Result<void, StorageError>> put =
        state.engine().put_bucket_versioning(std::move(bucket), next);
    Result<void, StorageError> done = co_await std::move(put);
    if (!done) co_return unexpected(AppError(std::move(done).error()));
    co_return empty_status(200);
}

HandlerResult head_bucket(AppState state, std::string bucket) {
    Task<Result<void, StorageError>> stat = state.engine().stat_bucket(std::move(bucket));
    Result<void, StorageError> found = co_await std::move(stat);
    if (!found) co_return unexpected(AppError(std::move(found).error()));
    co_return empty_status(200);
}

HandlerResult delete_bucket(AppState state, std::string bucket, BucketQuery query) {
    Task<Result<void, StorageError>> del =
        state.engine().delete_bucket(std::move(bucket), force_requested(query));
    Result<void, StorageError> done = co_await std::move(del);
    if (!done) co_return unexpected(AppError(std::move(done).error()));
    co_return empty_status(204);
}

HandlerResult get_bucket_query(AppState state, std::string bucket, BucketQuery query,
                               std::string raw_query) {
    // Answered from the region the auth state holds, with no engine call. When a query has both
    // "location" and "versioning", this one wins.
    if (query.location) {
        co_return Xml(LocationConstraint{std::string(state.auth().region())}.encode())
            .into_response();
    }
    if (query.versioning) {
        Task<Result<VersioningStatus, StorageError>> get =
            state.engine().get_bucket_versioning(std::move(bucket));
        Result<VersioningStatus, StorageError> status = co_await std::move(get);
        if (!status) co_return unexpected(AppError(std::move(status).error()));
        co_return Xml(VersioningConfiguration::for_status(*status).encode()).into_response();
    }
    // Works on the raw query because BucketQuery drops the keys it does not know. It has to come
    // before the listings, or a request for a refused sub-resource would be answered with a list
    // of objects.
    if (const std::optional<S3Refusal> refused = unimplemented_subresource(raw_query)) {
        co_return refused->into_response();
    }
    // Only the presence of "list-type" counts; its value is not looked at.
    if (query.list_type) {
        HandlerResult v2 = list_objects_v2(state, std::move(bucket), std::move(query));
        co_return co_await std::move(v2);
    }
    HandlerResult v1 = list_objects_v1(state, std::move(bucket), std::move(query));
    co_return co_await std::move(v1);
}

namespace {

// An empty delimiter is treated as none: the listing is not grouped and the answer carries no
// delimiter.
std::optional<std::string> grouping(const BucketQuery& query) {
    if (query.delimiter && !query.delimiter->empty()) return query.delimiter;
    return std::nullopt;
}

// Whether the listing is to be answered URL-encoded ("encoding-type=url"); any other
// encoding is refused.
Result<bool, Response> url_encoding(const BucketQuery& query) {
    // The value must be exactly "url": "URL" and a present but empty encoding-type are refused.
    if (!query.encoding_type) return false;
    if (*query.encoding_type != "url") {
        return unexpected(s3_error_response(400, "InvalidArgument",
                                            "Invalid Encoding Method specified in Request"));
    }
    return true;
}

// A listed text as the answer carries it.
std::string listed(std::string_view text, bool url) {
    return url ? uri_encode(text) : std::string(text);
}

// Rewrites the entries in place, so it must run once, after split_page has filled both lists and
// before the document is encoded.
void encode_entries(std::vector<ListBucketObject>& contents, std::vector<CommonPrefix>& prefixes) {
    for (ListBucketObject& o : contents) o.key = uri_encode(o.key);
    for (CommonPrefix& p : prefixes) p.prefix = uri_encode(p.prefix);
}

// The V2 continuation token that resumes after `name`: the name percent-encoded, so a
// name holding characters XML cannot carry comes back exactly. Tokens are opaque to
// clients; a plain name without "%" handed in as a token still reads as itself.
std::string continuation_token_for(std::string_view name) { return uri_encode(name); }

// The name a continuation token resumes after.
std::string token_start(std::string_view token) { return percent_decode_bytes(token); }

}  // namespace

HandlerResult list_objects_v2(AppState state, std::string bucket, BucketQuery query) {
    Result<bool, Response> url = url_encoding(query);
    // The refusal is already a complete response, so it is returned as the handler's value and not
    // as an AppError.
    if (!url) co_return std::move(url).error();
    if (query.fetch_owner && ascii_iequals(*query.fetch_owner, "true")) {
        co_return unexpected(AppError(
            AppError::NotImplemented{"ListObjectsV2 with fetch-owner is not implemented"}));
    }
    const std::string prefix = query.prefix.value_or(std::string());
    // The answer reports this effective limit, not the number the client asked for.
    const uint32_t max_keys = effective_max_keys(query.max_keys);
    const std::optional<std::string> delimiter = grouping(query);
    // A continuation token wins over start-after. The query decoding has already removed one layer
    // of percent-encoding and token_start removes the token's own: "a%2520b" in the URL arrives as
    // "a%20b" and resumes after "a b". start-after is a plain name and gets no second decoding.
    const std::optional<std::string> start =
        query.continuation_token ? std::optional(token_start(*query.continuation_token))
                                 : query.start_after;
    // The bucket name is passed without a move because the answer needs it again below.
    Task<Result<ListPage, StorageError>> call =
        list_page(state.engine(), bucket, prefix, delimiter, start, max_keys);
    Result<ListPage, StorageError> page = co_await std::move(call);
    if (!page) co_return unexpected(AppError(std::move(page).error()));

    ListBucketResult doc;
    doc.name = std::move(bucket);
    doc.prefix = listed(prefix, *url);
    doc.max_keys = max_keys;
    doc.is_truncated = page->truncated;
    if (delimiter) doc.delimiter = listed(*delimiter, *url);
    if (*url) doc.encoding_type = "url";
    // The client's token goes back as received, not as the decoded name. It can be moved out here
    // because `start` was computed from it earlier.
    doc.continuation_token = std::move(query.continuation_token);
    // The token is percent-encoded whatever encoding-type says, since token_start will decode it
    // on the next request.
    if (page->next_marker) doc.next_continuation_token = continuation_token_for(*page->next_marker);
    // No owner is passed here, where V1 passes v1_owner(); a request for owners was refused above.
    split_page(page->entries, std::nullopt, doc.contents, doc.common_prefixes);
    if (*url) encode_entries(doc.contents, doc.common_prefixes);
    // Grouped prefixes count like keys: 3 objects and 2 common prefixes give 5.
    doc.key_count = doc.contents.size() + doc.common_prefixes.size();
    co_return Xml(doc.encode()).into_response();
}

HandlerResult list_objects_v1(AppState state, std::string bucket, BucketQuery query) {
    Result<bool, Response> url = url_encoding(query);
    if (!url) co_return std::move(url).error();
    const std::string prefix = query.prefix.value_or(std::string());
    const uint32_t max_keys = effective_max_keys(query.max_keys);
    const std::optional<std::string> delimiter = grouping(query);
    // The marker is handed over as the plain name it is, without the extra decoding that a V2
    // token gets.
    Task<Result<ListPage, StorageError>> call =
        list_page(state.engine(), bucket, prefix, delimiter, query.marker, max_keys);
    Result<ListPage, StorageError> page = co_await std::move(call);
    if (!page) co_return unexpected(AppError(std::move(page).error()));
    // The next marker is the name itself: a client sends it back as a key. Unencoded it
    // must reach the client exactly, or the next page would start elsewhere.
    if (!*url && page->next_marker && !xml_carries(*page->next_marker)) {
        co_return s3_error_response(400, "InvalidArgument",
                                    "ListObjects cannot page past a name that XML cannot "
                                    "carry: list with encoding-type=url");
    }

    ListBucketResultV1 doc;
    doc.name = std::move(bucket);
    doc.prefix = listed(prefix, *url);
    // An absent marker is set as an empty text, whereas next_marker, delimiter and encoding_type
    // stay unset when they do not apply.
    doc.marker = listed(query.marker.value_or(std::string()), *url);
    if (page->next_marker) doc.next_marker = listed(*page->next_marker, *url);
    doc.max_keys = max_keys;
    if (delimiter) doc.delimiter = listed(*delimiter, *url);
    if (*url) doc.encoding_type = "url";
    doc.is_truncated = page->truncated;
    split_page(page->entries, v1_owner(), doc.contents, doc.common_prefixes);
    if (*url) encode_entries(doc.contents, doc.common_prefixes);
    co_return Xml(doc.encode()).into_response();
}

// ---- Route entries. ----

Task<Response> route_list_buckets(AppState state, Request) {
    // Nothing of the request is used, so no query can cause a refusal here.
    return answer(list_buckets(std::move(state)));
}

Task<Response> route_put_bucket(AppState state, Request req) {
    auto query = BucketQuery::decode(req.query());
    if (!query) co_return std::move(query).error();
    // Copied out in a statement of its own: the arguments of the call below are evaluated in no
    // fixed order, so reading the bucket there could come after the request was moved from.
    std::string bucket = bucket_of(req);
    Task<Response> r = answer(
        put_bucket(std::move(state), std::move(bucket), std::move(query).value(), std::move(req)));
    co_return co_await std::move(r);
}

Task<Response> route_head_bucket(AppState state, Request req) {
    // The query is not decoded, as head_bucket takes none. This is a plain function whose request
    // ends when it returns, so the task must own its bucket name, which bucket_of's copy provides.
    return answer(head_bucket(std::move(state), bucket_of(req)));
}

Task<Response> route_delete_bucket(AppState state, Request req) {
    // Decoded before the engine is called, so a query that cannot be read never deletes a bucket.
    auto query = BucketQuery::decode(req.query());
    if (!query) co_return std::move(query).error();
    Task<Response> r =
        answer(delete_bucket(std::move(state), bucket_of(req), std::move(query).value()));
    co_return co_await std::move(r);
}

Task<Response> route_get_bucket(AppState state, Request req) {
    auto query = BucketQuery::decode(req.query());
    if (!query) co_return std::move(query).error();
    // The raw text travels beside the decoded query for the sub-resource check; a request without
    // a query gives an empty text.
    std::string raw(req.query().value_or(std::string_view()));
    Task<Response> r = answer(get_bucket_query(std::move(state), bucket_of(req),
                                               std::move(query).value(), std::move(raw)));
    co_return co_await std::move(r);
}

}  // namespace zendrovad::s3
