#include "W4SuaPool.h"

w4sua_pool w4sua_pool_create(const char* name, pj_size_t initial_size, pj_size_t increment)
{
    pj_pool_t* pool = pjsua_pool_create(name, initial_size, increment);
    if (!pool)
        return w4sua_pool();
    // The deleter runs on the pool also when the owner cannot be made.
    return w4sua_pool(pool, &pj_pool_release);
}

void* w4sua_pool_zalloc(const w4sua_pool& pool, pj_size_t size)
{
    return pool ? pj_pool_calloc(pool.get(), 1, size) : NULL;
}

void w4sua_pool_reset(const w4sua_pool& pool)
{
    if (pool)
        pj_pool_reset(pool.get());
}

void w4sua_pool_release(w4sua_pool& pool)
{
    pool.reset();
}
