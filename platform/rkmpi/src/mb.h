// Memory blocks shared by the pool calls and the encoder's output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rk_comm_mb.h"

namespace rkmpi {

// A block outside every pool that ReleaseMB frees; the encoder hands its output in one.
MB_BLK mb_new_loose(const void* data, size_t size);
// The address and size of a live block; false for anything else.
bool mb_lookup(MB_BLK blk, uint8_t** addr, uint64_t* size);

}  // namespace rkmpi
