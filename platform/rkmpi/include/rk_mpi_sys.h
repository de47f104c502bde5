/*
 * Switches the media layer on and off; channel creation needs Init.
 */
#ifndef RK_MPI_SYS_H
#define RK_MPI_SYS_H
#include "rk_type.h"
#ifdef __cplusplus
extern "C" {
#endif
RK_S32 RK_MPI_SYS_Init(void);
RK_S32 RK_MPI_SYS_Exit(void);
#ifdef __cplusplus
}
#endif
#endif
