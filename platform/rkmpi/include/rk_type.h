/* Basic types, codec ids, pixel formats and result codes of the board's media
 * interface (stand-in over libx264/libx265). */
#ifndef RK_TYPE_H
#define RK_TYPE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t RK_U8;
typedef uint16_t RK_U16;
typedef uint32_t RK_U32;
typedef uint64_t RK_U64;
typedef int32_t RK_S32;
typedef int64_t RK_S64;
/* A 32-bit integer rather than a C++ bool, so records have the same layout in C and C++. */
typedef int32_t RK_BOOL;
#define RK_TRUE 1
#define RK_FALSE 0
typedef void RK_VOID;

/* Must stay 0: the channel calls treat any nonzero result of their lookup as an error to return. */
#define RK_SUCCESS 0
#define RK_FAILURE (-1)

typedef enum {
    RK_VIDEO_ID_Unused = 0,
    RK_VIDEO_ID_AVC = 8,
    RK_VIDEO_ID_HEVC = 12,
} RK_CODEC_ID_E;

typedef enum {
    /* Encoder channels refuse this as input and take only RK_FMT_BGR888, converting to 4:2:0
       themselves. */
    RK_FMT_YUV420P = 0x3,
    RK_FMT_BGR888 = 0x10007,
} PIXEL_FORMAT_E;

/* Result codes: 0xA0 | module << 16 | error. */
#define RK_ERR_MOD_VENC 0x08
#define RK_ERR_MOD_MB 0x0D
/* RK_ERR_VENC_UNEXIST, for example, is 0xA0000000 | 0x080000 | 5 = 0xA0080005. The top bit is set,
   so every such code is negative as an RK_S32. */
#define RK_DEF_ERR(mod, e) ((RK_S32)(0xA0000000u | ((RK_U32)(mod) << 16) | (RK_U32)(e)))
/* Low parts only; the calls return them combined with a module number by RK_DEF_ERR. */
enum {
    RK_ERR_INVALID_CHNID = 2,
    RK_ERR_ILLEGAL_PARAM = 3,
    RK_ERR_EXIST = 4,
    RK_ERR_UNEXIST = 5,
    RK_ERR_NULL_PTR = 6,
    RK_ERR_NOT_SUPPORT = 8,
    RK_ERR_NOT_PERM = 9,
    RK_ERR_NOMEM = 12,
    RK_ERR_BUF_EMPTY = 14,
    RK_ERR_BUF_FULL = 15,
    RK_ERR_NOTREADY = 16,
};
/* Given by CreateChn and DestroyChn for a number out of range; the other channel calls answer that
   with RK_ERR_VENC_UNEXIST. */
#define RK_ERR_VENC_INVALID_CHNID RK_DEF_ERR(RK_ERR_MOD_VENC, RK_ERR_INVALID_CHNID)
#define RK_ERR_VENC_ILLEGAL_PARAM RK_DEF_ERR(RK_ERR_MOD_VENC, RK_ERR_ILLEGAL_PARAM)
#define RK_ERR_VENC_EXIST RK_DEF_ERR(RK_ERR_MOD_VENC, RK_ERR_EXIST)
#define RK_ERR_VENC_UNEXIST RK_DEF_ERR(RK_ERR_MOD_VENC, RK_ERR_UNEXIST)
#define RK_ERR_VENC_NULL_PTR RK_DEF_ERR(RK_ERR_MOD_VENC, RK_ERR_NULL_PTR)
#define RK_ERR_VENC_NOT_SUPPORT RK_DEF_ERR(RK_ERR_MOD_VENC, RK_ERR_NOT_SUPPORT)
#define RK_ERR_VENC_NOT_PERM RK_DEF_ERR(RK_ERR_MOD_VENC, RK_ERR_NOT_PERM)
#define RK_ERR_VENC_NOMEM RK_DEF_ERR(RK_ERR_MOD_VENC, RK_ERR_NOMEM)
#define RK_ERR_VENC_BUF_EMPTY RK_DEF_ERR(RK_ERR_MOD_VENC, RK_ERR_BUF_EMPTY)
#define RK_ERR_VENC_BUF_FULL RK_DEF_ERR(RK_ERR_MOD_VENC, RK_ERR_BUF_FULL)
#define RK_ERR_VENC_NOTREADY RK_DEF_ERR(RK_ERR_MOD_VENC, RK_ERR_NOTREADY)
#define RK_ERR_MB_ILLEGAL_PARAM RK_DEF_ERR(RK_ERR_MOD_MB, RK_ERR_ILLEGAL_PARAM)
#define RK_ERR_MB_UNEXIST RK_DEF_ERR(RK_ERR_MOD_MB, RK_ERR_UNEXIST)
#define RK_ERR_MB_NOT_PERM RK_DEF_ERR(RK_ERR_MOD_MB, RK_ERR_NOT_PERM)

#ifdef __cplusplus
}
#endif
#endif
