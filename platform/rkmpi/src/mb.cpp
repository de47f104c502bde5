/*
 * Hands out memory blocks whose handle is simply the address of a Block. g_live lists the blocks
 * currently out, and lookups and releases search it before they touch the pointer, so a handle not
 * listed is refused without being read. Released pool blocks become free for the next GetMB, while
 * loose blocks, which carry encoder output, are deleted. One mutex guards the pools, the live set
 * and the in_use flags.
 */
#include "mb.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "rk_mpi_mb.h"

namespace {

struct Block {
    // Stays invalid for a loose block, which is how ReleaseMB knows to delete it.
    MB_POOL pool = MB_INVALID_POOLID;
    std::vector<uint8_t> data;
    bool in_use = false;
};

struct Pool {
    // Held by pointer so that block addresses, which serve as handles, survive moving the pool
    // into the map.
    std::vector<std::unique_ptr<Block>> blocks;
};

std::mutex g_lock;
std::map<MB_POOL, Pool> g_pools;
std::set<Block*> g_live;  // blocks handed out; handles are checked against it
MB_POOL g_next_pool = 1;

}  // namespace

namespace rkmpi {

MB_BLK mb_new_loose(const void* data, size_t size)
{
    auto b = new Block;
    b->data.resize(size);
    if (size)
        std::memcpy(b->data.data(), data, size);
    b->in_use = true;
    std::lock_guard<std::mutex> l(g_lock);
    g_live.insert(b);
    return b;
}

bool mb_lookup(MB_BLK blk, uint8_t** addr, uint64_t* size)
{
    std::lock_guard<std::mutex> l(g_lock);
    auto b = static_cast<Block*>(blk);
    if (!blk || !g_live.count(b))
        return false;
    if (addr)
        *addr = b->data.data();
    if (size)
        *size = b->data.size();
    return true;
}

}  // namespace rkmpi

extern "C" {

MB_POOL RK_MPI_MB_CreatePool(MB_POOL_CONFIG_S* cfg)
{
    if (!cfg || cfg->u64MBSize == 0 || cfg->u32MBCnt == 0 || cfg->u64MBSize > (1ull << 32) || cfg->u32MBCnt > 64)
        return MB_INVALID_POOLID;
    Pool pool;
    try {
        for (RK_U32 i = 0; i < cfg->u32MBCnt; i++) {
            auto b = std::make_unique<Block>();
            b->data.resize(cfg->u64MBSize);
            pool.blocks.push_back(std::move(b));
        }
    } catch (const std::bad_alloc&) {
        // The local pool frees the blocks made so far, and nothing has been registered yet.
        return MB_INVALID_POOLID;
    }
    std::lock_guard<std::mutex> l(g_lock);
    MB_POOL id = g_next_pool++;
    for (auto& b : pool.blocks)
        b->pool = id;
    g_pools.emplace(id, std::move(pool));
    return id;
}

RK_S32 RK_MPI_MB_DestroyPool(MB_POOL id)
{
    std::lock_guard<std::mutex> l(g_lock);
    auto it = g_pools.find(id);
    if (it == g_pools.end())
        return RK_ERR_MB_UNEXIST;
    // All blocks are checked before anything is erased, so a refused call leaves the pool whole.
    for (auto& b : it->second.blocks)
        if (b->in_use)
            return RK_ERR_MB_NOT_PERM;  // a block still taken would dangle
    g_pools.erase(it);
    return RK_SUCCESS;
}

MB_BLK RK_MPI_MB_GetMB(MB_POOL id, RK_U64 size, RK_BOOL)
{
    std::lock_guard<std::mutex> l(g_lock);
    auto it = g_pools.find(id);
    if (it == g_pools.end())
        return MB_INVALID_HANDLE;
    for (auto& b : it->second.blocks) {
        // Blocks of one pool are equally large, so a request above that size fails even when all
        // are free.
        if (!b->in_use && b->data.size() >= size) {
            b->in_use = true;
            g_live.insert(b.get());
            return b.get();
        }
    }
    return MB_INVALID_HANDLE;
}

RK_S32 RK_MPI_MB_ReleaseMB(MB_BLK blk)
{
    std::lock_guard<std::mutex> l(g_lock);
    auto b = static_cast<Block*>(blk);
    // Erasing both checks and retires the handle, so a second release of it gets an error.
    if (!blk || !g_live.erase(b))
        return RK_ERR_MB_ILLEGAL_PARAM;
    b->in_use = false;
    if (b->pool == MB_INVALID_POOLID)
        delete b;
    return RK_SUCCESS;
}

RK_VOID* RK_MPI_MB_Handle2VirAddr(MB_BLK blk)
{
    uint8_t* addr = nullptr;
    return rkmpi::mb_lookup(blk, &addr, nullptr) ? addr : nullptr;
}

RK_U64 RK_MPI_MB_GetSize(MB_BLK blk)
{
    uint64_t size = 0;
    return rkmpi::mb_lookup(blk, nullptr, &size) ? size : 0;
}

}  // extern "C"
