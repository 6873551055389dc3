#pragma once

#include <QByteArrayView>

#include <optional>

#include "wire/bytes.h"

namespace velloro {

// The body as it was before the content codings a response names
// (Content-Encoding, in the order they were applied, comma-separated), or
// absent when one of them is not known here or its data is broken.
// Known: identity, gzip (x-gzip; members one after another count as one
// body), deflate (zlib data; raw deflate data as well, which some servers
// send). Decoded whole, as long as it is; data cut short, with bytes after
// its end, or labelled with a coding it is not in, gives nothing. An empty
// body is empty whatever its label. Pure; any thread.
std::optional<Bytes> decodeContent(const Bytes &body, QByteArrayView codings);

}  // namespace velloro
