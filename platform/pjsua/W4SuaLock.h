// Scoped locks over pjsua's own locks: the pjsua mutex (blocking or trying
// for up to 2 s), one call's dialog lock, or the dialog locks of all calls,
// and the combinations that take dialog locks first and then the pjsua
// mutex in trying mode. A lock is taken at construction; check_locked()
// tells whether it holds, get_last_code() why not; reset() or the
// destructor releases exactly what was taken.
#pragma once

#include <pjsua-lib/pjsua.h>

#include <cstddef>

struct pjsua_call;

class w4sua_lock {
public:
    explicit w4sua_lock(bool trying = false);
    ~w4sua_lock();
    w4sua_lock(const w4sua_lock&) = delete;
    w4sua_lock& operator=(const w4sua_lock&) = delete;

    bool check_locked() const { return locked; }
    int get_last_code() const { return last_code; }
    void reset();
    std::size_t size() const { return sizeof(*this); }

private:
    bool locked;
    int last_code;
};

class w4sua_call_lock {
public:
    w4sua_call_lock(const char* title, int call_id);
    ~w4sua_call_lock();
    w4sua_call_lock(const w4sua_call_lock&) = delete;
    w4sua_call_lock& operator=(const w4sua_call_lock&) = delete;

    bool check_locked() const { return locked; }
    int get_last_code() const { return last_code; }
    void reset();
    std::size_t size() const { return sizeof(*this); }

private:
    int call_id;
    pjsua_call* call;
    pjsip_dialog* dlg;
    bool locked;
    int last_code;
};

class w4sua_all_calls_lock {
public:
    w4sua_all_calls_lock();
    ~w4sua_all_calls_lock();
    w4sua_all_calls_lock(const w4sua_all_calls_lock&) = delete;
    w4sua_all_calls_lock& operator=(const w4sua_all_calls_lock&) = delete;

    bool check_locked() const { return locked; }
    int get_last_code() const { return last_code; }
    void reset();
    std::size_t size() const { return sizeof(*this); }
    // Number of call locks held (for inspection).
    unsigned held() const { return count; }

private:
    void release_held();

    w4sua_call_lock* locks;
    unsigned count;
    bool locked;
    int last_code;
    pj_pool_t* pool;
};

class w4sua_app_lock_on_call {
public:
    explicit w4sua_app_lock_on_call(int call_id);
    ~w4sua_app_lock_on_call();
    w4sua_app_lock_on_call(const w4sua_app_lock_on_call&) = delete;
    w4sua_app_lock_on_call& operator=(const w4sua_app_lock_on_call&) = delete;

    bool check_locked() const { return locked; }
    int get_last_code() const { return last_code; }
    void reset();

private:
    w4sua_call_lock call_lock;
    w4sua_lock pjsua_lock;
    bool locked;
    int last_code;
};

class w4sua_app_lock {
public:
    w4sua_app_lock();
    ~w4sua_app_lock();
    w4sua_app_lock(const w4sua_app_lock&) = delete;
    w4sua_app_lock& operator=(const w4sua_app_lock&) = delete;

    bool check_locked() const { return locked; }
    int get_last_code() const { return last_code; }
    void reset();

private:
    w4sua_all_calls_lock all_calls_lock;
    w4sua_lock pjsua_lock;
    bool locked;
    int last_code;
};
