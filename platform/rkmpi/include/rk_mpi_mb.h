#ifndef RK_MPI_MB_H
#define RK_MPI_MB_H
#include "rk_comm_mb.h"
#ifdef __cplusplus
extern "C" {
#endif
/* MB_INVALID_POOLID on failure. */
MB_POOL RK_MPI_MB_CreatePool(MB_POOL_CONFIG_S *pstMbPoolCfg);
RK_S32 RK_MPI_MB_DestroyPool(MB_POOL pool);
/* A free block of at least u64Size bytes; MB_INVALID_HANDLE when none is free, also
 * with bBlock set (nothing here would ever free one while the caller waits). */
MB_BLK RK_MPI_MB_GetMB(MB_POOL pool, RK_U64 u64Size, RK_BOOL bBlock);
RK_S32 RK_MPI_MB_ReleaseMB(MB_BLK mb);
RK_VOID *RK_MPI_MB_Handle2VirAddr(MB_BLK mb);
RK_U64 RK_MPI_MB_GetSize(MB_BLK mb);
#ifdef __cplusplus
}
#endif
#endif
