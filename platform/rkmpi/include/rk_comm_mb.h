/* Memory pools and blocks. */
#ifndef RK_COMM_MB_H
#define RK_COMM_MB_H

#include "rk_type.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef RK_U32 MB_POOL;
typedef void *MB_BLK;
#define MB_INVALID_POOLID ((MB_POOL)-1)
#define MB_INVALID_HANDLE ((MB_BLK)0)

typedef enum { MB_REMAP_MODE_NONE = 0, MB_REMAP_MODE_NOCACHE, MB_REMAP_MODE_CACHED } MB_REMAP_MODE_E;
typedef enum { MB_ALLOC_TYPE_DMA = 0, MB_ALLOC_TYPE_MALLOC } MB_ALLOC_TYPE_E;

/* CreatePool reads only the first two fields: a block size from 1 byte to 2^32 bytes and a count
   from 1 to 64. It ignores the other three. */
typedef struct {
    RK_U64 u64MBSize;
    RK_U32 u32MBCnt;
    MB_REMAP_MODE_E enRemapMode;
    MB_ALLOC_TYPE_E enAllocType;
    RK_BOOL bPreAlloc;
} MB_POOL_CONFIG_S;

#ifdef __cplusplus
}
#endif
#endif
