#include "W4SuaRegistrations.h"

#include "W4SuaLog.h"

#include <pjsua-lib/pjsua_internal.h>

#include <algorithm>
#include <mutex>

#define THIS_SENDER "w4suaregs"

namespace {

// Why a kept registration's binding may be left at the registrar.
const char* const UnansweredWarning =
    "Unable to unregister: the registration is unanswered; the registrar may keep its binding";
const char* const TooManyWarning = "too many unanswered REGISTERs: the registrar may keep the oldest one's binding";
const char* const NoTransportWarning =
    "no SIP transport to spare: an unanswered REGISTER is given up, and the registrar may keep its binding";

struct Kept {
    pjsip_regc* regc = nullptr;
    pj_time_val deadline{0, 0};
    pjsua_transport_id transport = PJSUA_INVALID_ID;
    // The user part of the account's Contact, and its registrar.
    std::string user;
    std::string registrar;
    // Of the last final answer to its REGISTER seen; 0 while none was.
    int code = 0;
    bool unregistering = false;
};

// Oldest first. Entries are added and removed only on the caller's loop;
// pjsip's callback only sets a code. Never held across a call into pjsua
// or pjsip.
std::mutex g_mutex;
std::vector<Kept> g_kept;

// A realm no challenge names: a realm pjsip parses from a header never is
// a lone double quote.
pj_str_t noRealm()
{
    static char realm[] = "\"";
    return pj_str(realm);
}

// Leaves the client with no credential a challenge can name.
void takeCredentials(pjsip_regc* regc)
{
    pjsip_cred_info none;
    pj_bzero(&none, sizeof none);
    none.realm = noRealm();
    none.scheme = pj_str(const_cast<char*>("Digest"));
    none.data_type = PJSIP_CRED_DATA_PLAIN_PASSWD;
    pjsip_regc_set_credentials(regc, 1, &none);
}

// The final answer to a kept registration's REGISTER (or its retry with
// credentials, when pjsua had sent one before the registration was kept),
// on one of pjsip's threads: recorded. A challenge is not answered: the
// REGISTER made no binding, and a retry with credentials would make one
// for an account the client has deleted. pjsip's registration client
// answers a challenge by itself right after this callback, with the
// credentials it holds; it is given one for no realm instead (it cannot be
// left with none), which makes the retry fail there. This runs on the
// thread that handles the client's only transaction, before the retry is
// made, so nothing else reads its credentials meanwhile. An un-REGISTER
// does not come here and keeps the account's credentials.
void onKeptAnswer(pjsip_regc_tsx_cb_param* param)
{
    if (!param)
        return;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (Kept& kept : g_kept)
            if (kept.regc == param->cbparam.regc && !kept.unregistering)
                kept.code = param->cbparam.code;
    }
    // Only a kept client's REGISTER comes here (also once the client is
    // let go while this answer is on its way).
    const int code = param->cbparam.code;
    if (code == PJSIP_SC_UNAUTHORIZED || code == PJSIP_SC_PROXY_AUTHENTICATION_REQUIRED)
        takeCredentials(param->cbparam.regc);
}

void addChanges(w4sua_kept_changes* changes, const char* warning, pjsua_transport_id released)
{
    if (!changes)
        return;
    if (warning)
        changes->warnings.push_back(warning);
    changes->released.push_back(released);
}

// Takes the registration out of the list; false when it is not there.
bool take(pjsip_regc* regc, Kept* taken)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto at = g_kept.begin(); at != g_kept.end(); ++at) {
        if (at->regc != regc)
            continue;
        *taken = *at;
        g_kept.erase(at);
        return true;
    }
    return false;
}

// On the thread that handles pjsua's events (a timer of pjsua's), where
// pjsip's callbacks of the client run too, so nothing else uses its
// credentials meanwhile.
void takeCredentialsAndDestroy(void* regc)
{
    takeCredentials(static_cast<pjsip_regc*>(regc));
    pjsip_regc_destroy(static_cast<pjsip_regc*>(regc));
}

// pjsip frees the client once its transaction (if any) has ended. Until
// then it would still answer a challenge to its request by itself, with the
// account's credentials (it does so even once destroyed): a REGISTER of a
// registration given up would make a binding nobody takes back, an
// un-REGISTER left to a new account of the same Contact would take that
// account's binding away. Its credentials are taken first.
void destroy(const Kept& kept)
{
    if (pjsua_get_state() == PJSUA_STATE_NULL)
        return;
    if (pjsua_schedule_timer2(&takeCredentialsAndDestroy, kept.regc, 0) != PJ_SUCCESS)
        pjsip_regc_destroy(kept.regc);
}

// Takes the account's registration client out of it and keeps it until
// `deadline`; under pjsua's lock. An answer to its REGISTER comes to
// onKeptAnswer (listed first, so that it finds it); pjsua ignores what a
// client it no longer holds reports, and deleting the account leaves it. An
// answer pjsua's own callback took meanwhile is not seen: the binding is
// then taken back to be sure.
bool takeOut(pjsua_acc& account, const pj_time_val& deadline, bool unregistering)
{
    Kept kept;
    kept.regc = account.regc;
    kept.deadline = deadline;
    kept.unregistering = unregistering;
    kept.transport = account.cfg.transport_id;
    kept.user.assign(account.user_part.ptr, static_cast<std::size_t>(account.user_part.slen));
    kept.registrar.assign(account.cfg.reg_uri.ptr, static_cast<std::size_t>(account.cfg.reg_uri.slen));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_kept.push_back(kept);
    }
    pjsip_regc_set_reg_tsx_cb(kept.regc, &onKeptAnswer);
    account.regc = nullptr;
    return true;
}

// Gives up the oldest registration kept when more are kept than the bound.
void keepWithinBound(w4sua_kept_changes* changes)
{
    Kept oldest;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_kept.size() <= W4SUA_MAX_KEPT_REGISTRATIONS)
            return;
        oldest = g_kept.front();
        g_kept.erase(g_kept.begin());
    }
    destroy(oldest);
    addChanges(changes, TooManyWarning, oldest.transport);
}

std::string text(const pj_str_t& value)
{
    return value.slen > 0 ? std::string(value.ptr, static_cast<std::size_t>(value.slen)) : std::string();
}

std::vector<pjsip_regc*> clients()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<pjsip_regc*> found;
    for (const Kept& kept : g_kept)
        found.push_back(kept.regc);
    return found;
}

} // namespace

void w4sua_registrations_make_room(std::vector<w4sua_waiting_account> waiting,
                                   const std::function<void(pjsua_acc_id acc, bool kept)>& remove,
                                   w4sua_kept_changes* changes)
{
    std::stable_sort(waiting.begin(), waiting.end(), [](const w4sua_waiting_account& a, const w4sua_waiting_account& b) {
        return PJ_TIME_VAL_LT(a.deadline, b.deadline);
    });
    for (const w4sua_waiting_account& account : waiting) {
        if (pjsua_acc_get_count() < PJSUA_MAX_ACC)
            return;
        if (!pjsua_acc_is_valid(account.acc))
            continue;
        const bool kept = w4sua_registrations_keep(account.acc, account.deadline, changes);
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_INFO, "account %d makes room for another; %s", account.acc,
                  kept ? "its registration is taken back once its REGISTER is answered" : "it has no registration");
        remove(account.acc, kept);
    }
}

bool w4sua_registrations_keep(pjsua_acc_id acc, const pj_time_val& deadline, w4sua_kept_changes* changes)
{
    if (acc < 0 || acc >= static_cast<pjsua_acc_id>(PJ_ARRAY_SIZE(pjsua_var.acc)) ||
        pjsua_get_state() == PJSUA_STATE_NULL)
        return false;
    PJSUA_LOCK();
    pjsua_acc& account = pjsua_var.acc[acc];
    const bool kept = account.valid && account.regc && takeOut(account, deadline, false);
    PJSUA_UNLOCK();
    if (!kept)
        return false;
    keepWithinBound(changes);
    return true;
}

pj_status_t w4sua_registrations_delete_account(pjsua_acc_id acc, const pj_time_val& deadline, bool* kept,
                                 w4sua_kept_changes* changes)
{
    if (kept)
        *kept = false;
    if (acc < 0 || acc >= static_cast<pjsua_acc_id>(PJ_ARRAY_SIZE(pjsua_var.acc)) || !pjsua_acc_is_valid(acc))
        return PJ_EINVAL;
    // pjsua's own un-REGISTER, as pjsua_acc_del would send it; a client
    // with a request on its way is left to pjsua_acc_del as it was.
    PJSUA_LOCK();
    pjsip_regc_info info;
    const bool idle = pjsua_var.acc[acc].regc && pjsip_regc_get_info(pjsua_var.acc[acc].regc, &info) == PJ_SUCCESS &&
                      !info.is_busy;
    PJSUA_UNLOCK();
    if (idle && pjsua_acc_set_registration(acc, PJ_FALSE) == PJ_SUCCESS) {
        // Taken out while it waits: an answer pjsua's callback took first
        // destroyed the client and left the account none, and one it takes
        // after this finds the client no longer the account's.
        PJSUA_LOCK();
        pjsua_acc& account = pjsua_var.acc[acc];
        const bool taken = account.valid && account.regc && pjsip_regc_get_info(account.regc, &info) == PJ_SUCCESS &&
                           info.is_busy && takeOut(account, deadline, true);
        PJSUA_UNLOCK();
        if (taken) {
            W4SUA_LOG(THIS_SENDER, W4SUA_LOG_INFO, "account %d is deleted; its un-REGISTER's answer is awaited on its own",
                      acc);
            keepWithinBound(changes);
            if (kept)
                *kept = true;
        }
    }
    return pjsua_acc_del(acc);
}

void w4sua_registrations_leave_binding_to(pjsua_acc_id acc, w4sua_kept_changes* changes,
                                          const std::vector<pjsua_acc_id>& left,
                                          const std::function<void(pjsua_acc_id left)>& give_up)
{
    if (acc < 0 || acc >= static_cast<pjsua_acc_id>(PJ_ARRAY_SIZE(pjsua_var.acc)) ||
        pjsua_get_state() == PJSUA_STATE_NULL || ((left.empty() || !give_up) && w4sua_registrations_count() == 0))
        return;
    std::string user;
    std::string registrar;
    pjsua_transport_id transport = PJSUA_INVALID_ID;
    PJSUA_LOCK();
    const pjsua_acc& account = pjsua_var.acc[acc];
    if (account.valid) {
        user.assign(account.user_part.ptr, static_cast<std::size_t>(account.user_part.slen));
        registrar.assign(account.cfg.reg_uri.ptr, static_cast<std::size_t>(account.cfg.reg_uri.slen));
        transport = account.cfg.transport_id;
    }
    PJSUA_UNLOCK();
    pjsua_transport_info info;
    if (transport == PJSUA_INVALID_ID || pjsua_transport_get_info(transport, &info) != PJ_SUCCESS ||
        (info.flag & PJSIP_TRANSPORT_RELIABLE) != 0)
        return;
    if (give_up) {
        // The accounts still in pjsua first: one deleted here may leave an
        // un-REGISTER kept on its own, let go below.
        std::vector<pjsua_acc_id> sameAccounts;
        PJSUA_LOCK();
        for (const pjsua_acc_id other : left) {
            if (other < 0 || other >= static_cast<pjsua_acc_id>(PJ_ARRAY_SIZE(pjsua_var.acc)) || other == acc)
                continue;
            const pjsua_acc& account = pjsua_var.acc[other];
            if (account.valid && account.cfg.transport_id == transport && text(account.user_part) == user &&
                text(account.cfg.reg_uri) == registrar)
                sameAccounts.push_back(other);
        }
        PJSUA_UNLOCK();
        for (const pjsua_acc_id other : sameAccounts)
            give_up(other);
    }
    if (w4sua_registrations_count() == 0)
        return;
    std::vector<Kept> sameContact;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto at = g_kept.begin(); at != g_kept.end();) {
            if (at->transport != transport || at->user != user || at->registrar != registrar) {
                ++at;
                continue;
            }
            sameContact.push_back(*at);
            at = g_kept.erase(at);
        }
    }
    for (const Kept& kept : sameContact) {
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_INFO, "a registration kept on its own leaves its binding to account %d, "
                  "which has its Contact", acc);
        destroy(kept);
        addChanges(changes, nullptr, kept.transport);
    }
}

bool w4sua_registrations_give_up(pjsua_transport_id transport, w4sua_kept_changes* changes)
{
    Kept oldest;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const auto found = std::find_if(g_kept.begin(), g_kept.end(),
                                        [transport](const Kept& kept) { return kept.transport == transport; });
        if (found == g_kept.end())
            return false;
        oldest = *found;
        g_kept.erase(found);
    }
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_INFO, "a registration kept on its own gives its transport %d up", transport);
    destroy(oldest);
    addChanges(changes, NoTransportWarning, oldest.transport);
    return true;
}

void w4sua_registrations_tend(bool quitting, w4sua_kept_changes* changes)
{
    if (pjsua_get_state() == PJSUA_STATE_NULL) {
        // pjsua and its registration clients are gone.
        w4sua_registrations_release_all(changes);
        return;
    }
    pj_time_val now;
    pj_gettickcount(&now);
    for (pjsip_regc* regc : clients()) {
        // Read before the answer's code: an answer is recorded while its
        // client still reads busy.
        pjsip_regc_info info;
        const bool busy = pjsip_regc_get_info(regc, &info) == PJ_SUCCESS && info.is_busy;
        Kept kept;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            const auto found = std::find_if(g_kept.begin(), g_kept.end(), [regc](const Kept& k) { return k.regc == regc; });
            if (found == g_kept.end())
                continue;
            kept = *found;
        }
        const char* warning = nullptr;
        if (busy) {
            // The REGISTER (or its retry with credentials), or the
            // un-REGISTER, is on its way.
            if (PJ_TIME_VAL_LT(now, kept.deadline))
                continue;
            if (!kept.unregistering)
                warning = UnansweredWarning;
        } else if (!kept.unregistering && (quitting || kept.code == 0 || kept.code / 100 == 2)) {
            // The answer made a binding, or may have: it is taken back.
            pjsip_tx_data* request = nullptr;
            pj_status_t status = pjsip_regc_unregister(regc, &request);
            if (status == PJ_SUCCESS)
                status = pjsip_regc_send(regc, request);
            if (status == PJ_SUCCESS) {
                std::lock_guard<std::mutex> lock(g_mutex);
                for (Kept& k : g_kept)
                    if (k.regc == regc)
                        k.unregistering = true;
                continue;
            }
            // A refresh of the binding went out meanwhile: its answer is
            // awaited as the REGISTER's was.
            if (status == PJSIP_EBUSY)
                continue;
        }
        if (take(regc, &kept)) {
            destroy(kept);
            addChanges(changes, warning, kept.transport);
        }
    }
}

std::size_t w4sua_registrations_count()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_kept.size();
}

std::vector<pjsua_transport_id> w4sua_registrations_transports()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<pjsua_transport_id> transports;
    for (const Kept& kept : g_kept)
        transports.push_back(kept.transport);
    return transports;
}

void w4sua_registrations_release_all(w4sua_kept_changes* changes)
{
    std::vector<Kept> all;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        all.swap(g_kept);
    }
    // pjsua is destroyed next, and receives nothing more meanwhile.
    for (const Kept& kept : all) {
        if (pjsua_get_state() != PJSUA_STATE_NULL)
            pjsip_regc_destroy(kept.regc);
        addChanges(changes, nullptr, kept.transport);
    }
}

bool w4sua_registrations_busy(pjsua_acc_id acc)
{
    if (acc < 0 || acc >= static_cast<pjsua_acc_id>(PJ_ARRAY_SIZE(pjsua_var.acc)))
        return false;
    bool busy = false;
    PJSUA_LOCK();
    const pjsua_acc& account = pjsua_var.acc[acc];
    pjsip_regc_info info;
    if (account.valid && account.regc && pjsip_regc_get_info(account.regc, &info) == PJ_SUCCESS)
        busy = info.is_busy != PJ_FALSE;
    PJSUA_UNLOCK();
    return busy;
}

bool w4sua_registrations_retried(pjsua_acc_id acc, const pjsip_regc_cbparam* param)
{
    if (!param || param->is_unreg || acc < 0 || acc >= static_cast<pjsua_acc_id>(PJ_ARRAY_SIZE(pjsua_var.acc)))
        return false;
    // Given up before it could leave (its connection's connect cancelled):
    // pjsip ends the transaction with its own 503 and the error's text, no
    // answer of the registrar's; or the send failed with the error itself.
    char buffer[PJ_ERR_MSG_SIZE];
    const pj_str_t cancelled = pj_strerror(PJ_ECANCELLED, buffer, sizeof buffer);
    const bool givenUp = param->status == PJ_ECANCELLED ||
                         (param->status == PJ_SUCCESS && !param->rdata && param->code == PJSIP_SC_SERVICE_UNAVAILABLE &&
                          pj_strcmp(&param->reason, &cancelled) == 0);
    if (!givenUp)
        return false;
    const pjsua_acc& account = pjsua_var.acc[acc];
    return account.valid && account.auto_rereg.active && account.auto_rereg.timer.id != 0;
}
