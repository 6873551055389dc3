#pragma once

#include <QByteArray>

namespace velloro {

// The one byte buffer type of the program. QByteArray because every
// neighbour speaks it (QtNetwork bodies, QtDBus "ay" values, files) and its
// implicit sharing makes "hand over an owned copy" cheap: a copy is a
// reference-count bump with value semantics, and the count is atomic, so a
// buffer may be handed to another thread while the giver keeps changing its
// own (the writer detaches). A byte range is copied with mid()/sliced().
using Bytes = QByteArray;

}  // namespace velloro
