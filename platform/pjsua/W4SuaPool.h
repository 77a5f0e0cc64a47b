// pjsua pools with shared ownership: a pool is released when its last owner
// lets go.
#pragma once

#include <pjsua-lib/pjsua.h>

#include <memory>

typedef std::shared_ptr<pj_pool_t> w4sua_pool;
// Empty when pjsua cannot make the pool.
w4sua_pool w4sua_pool_create(const char* name, pj_size_t initial_size, pj_size_t increment);
// Zeroed memory from the pool; NULL for an empty one.
void* w4sua_pool_zalloc(const w4sua_pool& pool, pj_size_t size);
void w4sua_pool_reset(const w4sua_pool& pool);
// Lets go of this owner's share.
void w4sua_pool_release(w4sua_pool& pool);
