// The stripped copy's data: copied in the kernel where it can be, or through a buffer.
#pragma once

#include "files/FileSystem.h"
#include "formats/Wrappers.h"

#include <cstdint>

namespace sveltor::conversion {

// Copies the file's data in range into the stripped copy: in the kernel where the file
// system can, through a buffer of a few MiB where it cannot. A second interrupt gives up
// here, between chunks, since nothing the user has has been touched yet.
void CopyData(TFileStream& source, TFileStream& temp, const TByteRange& data);

// Copies the first length bytes of data, which a decoder makes as it is read, into the
// stripped copy, through a buffer of a few MiB at most.
void CopyDecoded(TByteSource& data, TFileStream& temp, std::uint64_t length);

} // namespace sveltor::conversion
