#pragma once

// The two streamed operations of a remote disk: shard bytes travel as HTTP/2 bodies.

#include "zendrova_io/remote_fs/peer_client.h"
#include "zendrova_io/rpc/messages.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrova_io/stream/byte_stream.h"

namespace zendrova_io::remote_fs {

// Sends POST "/v1/rpc/stream-read" (again once for a peer that restarted, as
// PeerClient::send_signed does) and waits for the reply head; on a 2xx reply, a stream of
// exactly `request.length` bytes of its body.
Task<Result<ByteStreamPtr, IoError>> open_read_stream(Rc<PeerClient> peer,
                                                      rpc::Request::ReadFileStream request);

// Starts PUT "/v1/rpc/stream-write" on a task of its own and returns the sink that feeds
// its body; first, with a key, learns the peer's epoch when the client is unsure of it
// (PeerClient::learn_epoch). Fails only when the request cannot be encoded.
Task<Result<ByteSinkPtr, IoError>> open_write_sink(Rc<PeerClient> peer,
                                                   rpc::Request::CreateFileStream request);

}  // namespace zendrova_io::remote_fs
