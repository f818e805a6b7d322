/*
 * Explicitly instantiates the encode, decode and debug_text templates for KvRequest and
 * KvResponse, so that their code is emitted here and other translation units can link to it.
 */
#include "zendrova_io/rpc/kv_messages.h"

namespace zendrova_io::rpc {

template Result<std::vector<uint8_t>, IoError> encode<KvRequest>(const KvRequest&);
template Result<std::vector<uint8_t>, IoError> encode<KvResponse>(const KvResponse&);
template Result<KvRequest, IoError> decode<KvRequest>(std::span<const uint8_t>);
template Result<KvResponse, IoError> decode<KvResponse>(std::span<const uint8_t>);
template std::string debug_text<KvRequest>(const KvRequest&);
template std::string debug_text<KvResponse>(const KvResponse&);

}  // namespace zendrova_io::rpc
