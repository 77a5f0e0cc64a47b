// The SIP agent's call-quality PUBLISHes: a report of each confirmed call's
// audio, sent every interval to the collector of its account's reporter.
#include "W4CpSipAgent.h"
#include "W4CpSipAgentPrivate.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

namespace W4 {
namespace CpSdk {

using namespace Detail;

namespace {

// A call-quality PUBLISH on its way, with the account's credentials for one
// answer to a challenge. Owned by the transaction's callback.
struct PublishAttempt {
    // The account's first credentials, copied when the PUBLISH is built; they stay empty when the
    // account has none.
    std::string username;
    std::string password;
    // Set once a challenged request has been resent, so that a second 401 or 407 ends the attempt
    // instead of looping.
    bool retried = false;
};

// The attempts whose transactions may still call back. A transaction whose
// sending fails may or may not have called back already; whoever takes the
// attempt out of here deletes it.
std::mutex g_attemptsMutex;
std::set<PublishAttempt*> g_attempts;

// Gives ownership to the caller only if the attempt was still registered; erase returns 0 for one
// already taken, so the second of the failing sender and the callback gets null and nothing is
// deleted twice.
std::unique_ptr<PublishAttempt> takeAttempt(PublishAttempt* attempt) {
    std::lock_guard<std::mutex> lock(g_attemptsMutex);
    return std::unique_ptr<PublishAttempt>(g_attempts.erase(attempt) ? attempt : nullptr);
}

void onPublishAnswer(void* token, pjsip_event* event);

// Sends the request; the attempt goes with it.
void sendPublish(pjsip_tx_data* request, std::unique_ptr<PublishAttempt> attempt) {
    // Registered before sending, because the callback may run before pjsip_endpt_send_request
    // returns.
    PublishAttempt* sent = attempt.release();
    {
        std::lock_guard<std::mutex> lock(g_attemptsMutex);
        g_attempts.insert(sent);
    }
    // The -1 leaves the transaction's timeout at the endpoint's default. On failure the attempt is
    // deleted here, unless the callback has already taken it.
    if (pjsip_endpt_send_request(pjsua_get_pjsip_endpt(), request, -1, sent, &onPublishAnswer) != PJ_SUCCESS)
        takeAttempt(sent);
}

void onPublishAnswer(void* token, pjsip_event* event) {
    // Every callback takes the attempt out, so it is deleted when this returns unless it is handed
    // on to a retry.
    std::unique_ptr<PublishAttempt> attempt = takeAttempt(static_cast<PublishAttempt*>(token));
    // Only a received response ends up here with work to do; timeouts and other state events just
    // free the attempt.
    if (!attempt || event->type != PJSIP_EVENT_TSX_STATE || event->body.tsx_state.type != PJSIP_EVENT_RX_MSG)
        return;
    pjsip_transaction* tsx = event->body.tsx_state.tsx;
    // Any answer other than a challenge, or a second challenge after the retry, ends the attempt.
    if ((tsx->status_code != 401 && tsx->status_code != 407) || attempt->retried)
        return;
    // Once with the account's credentials, as its other requests are.
    pjsip_endpoint* endpoint = pjsua_get_pjsip_endpt();
    // A scratch pool for the client auth session, released below whether or not the retry was
    // built.
    pj_pool_t* pool = pjsua_pool_create("w4publish", 512, 512);
    if (!pool)
        return;
    const pjsip_cred_info credentials = digestCredentials(attempt->username, attempt->password);
    pjsip_auth_clt_sess session;
    pjsip_tx_data* retry = nullptr;
    // The session rebuilds the original request with an Authorization header answering the
    // challenge in the received response.
    if (pjsip_auth_clt_init(&session, endpoint, pool, 0) == PJ_SUCCESS &&
        pjsip_auth_clt_set_credentials(&session, 1, &credentials) == PJ_SUCCESS &&
        pjsip_auth_clt_reinit_req(&session, event->body.tsx_state.src.rdata, tsx->last_tx, &retry) == PJ_SUCCESS) {
        attempt->retried = true;
        // The retry registers the same attempt again, now marked as retried.
        sendPublish(retry, std::move(attempt));
    }
    pjsip_auth_clt_deinit(&session);
    pj_pool_release(pool);
}

} // namespace

// Run periodically; does nothing until at least one reporter is configured, and reports only
// confirmed calls.
void SipAgent::tick() {
    if (m_reporters.empty())
        return;
    pj_time_val now;
    pj_gettickcount(&now);
    for (auto& entry : m_calls) {
        Call& call = entry.second;
        if (!call.confirmed)
            continue;
        for (const auto& reporter : m_reporters) {
            // A reporter serves only calls on its own account, and only when it has a collector
            // URI.
            if (reporter.second.account != call.account || reporter.second.uri.empty())
                continue;
            // A zero time marks a call not yet timed, so its first tick only starts the clock.
            if (call.lastReport.sec == 0 && call.lastReport.msec == 0) {
                call.lastReport = now; // the first report comes one interval into the call
                continue;
            }
            // The report is due one whole interval after the last one; for example, with an
            // interval of 5 and the last report at 100 s, a tick at 104.9 s skips and one at 105 s
            // publishes. The time is per call, not per reporter.
            pj_time_val due = call.lastReport;
            due.sec += static_cast<long>(reporter.second.interval);
            if (PJ_TIME_VAL_LT(now, due))
                continue;
            call.lastReport = now;
            publish(reporter.second, call.id);
        }
    }
}

// Builds an RTCP-XR style interval report from the call's first stream and sends it to the
// reporter's URI as a PUBLISH from the call's account.
void SipAgent::publish(const Reporter& reporter, pjsua_call_id call) {
    pjsua_call_info info;
    if (pjsua_call_get_info(call, &info) != PJ_SUCCESS)
        return;
    pjsua_stream_info stream;
    pjsua_stream_stat stat;
    // Stream 0 only, and its address and format lines are written only when it is audio.
    const bool haveStream = pjsua_call_get_stream_info(call, 0, &stream) == PJ_SUCCESS &&
                            stream.type == PJMEDIA_TYPE_AUDIO;
    const bool haveStat = pjsua_call_get_stream_stat(call, 0, &stat) == PJ_SUCCESS;
    char line[256];
    std::string body = "VQIntervalReport\r\n";
    body += "CallID: " + text(info.call_id) + "\r\n";
    body += "LocalID: " + text(info.local_info) + "\r\n";
    body += "RemoteID: " + text(info.remote_info) + "\r\n";
    body += "OrigID: " + text(info.remote_info) + "\r\n";
    if (haveStream) {
        char remote[PJ_INET6_ADDRSTRLEN + 10];
        // The remote media address is printed without its port, which goes into its own field.
        pj_sockaddr_print(&stream.info.aud.rem_addr, remote, sizeof remote, 0);
        std::snprintf(line, sizeof line, "RemoteAddr: IP=%s PORT=%u\r\n", remote,
                      pj_sockaddr_get_port(&stream.info.aud.rem_addr));
        body += line;
    }
    body += "LocalMetrics:\r\n";
    if (haveStream) {
        std::snprintf(line, sizeof line, "SessionDesc: PT=%u PD=%.*s SR=%u FD=%u\r\n",
                      stream.info.aud.fmt.pt, static_cast<int>(stream.info.aud.fmt.encoding_name.slen),
                      stream.info.aud.fmt.encoding_name.ptr, stream.info.aud.fmt.clock_rate,
                      stream.info.aud.param ? stream.info.aud.param->info.frm_ptime : 20u);
        body += line;
    }
    if (haveStat) {
        const pjmedia_rtcp_stream_stat& rx = stat.rtcp.rx;
        // Loss is a share of packets expected, received plus lost: 990 received and 10 lost gives
        // NLR=1.0. Discards are a share of packets received, and both rates are 0 with no traffic.
        const double lossRate = rx.pkt + rx.loss ? 100.0 * rx.loss / (rx.pkt + rx.loss) : 0.0;
        const double discardRate = rx.pkt ? 100.0 * rx.discard / rx.pkt : 0.0;
        std::snprintf(line, sizeof line, "PacketLoss: NLR=%.1f JDR=%.1f\r\n", lossRate, discardRate);
        body += line;
        std::snprintf(line, sizeof line, "JitterBuffer: JBA=3 JBN=%u JBM=%u JBX=%u\r\n", stat.jbuf.avg_delay,
                      stat.jbuf.max_delay, stat.jbuf.max_delay);
        body += line;
        // pjmedia keeps the round trip and jitter in microseconds; dividing by 1000 gives
        // milliseconds.
        std::snprintf(line, sizeof line, "Delay: RTD=%u IAJ=%u\r\n", stat.rtcp.rtt.last / 1000,
                      rx.jitter.last / 1000);
        body += line;
        std::snprintf(line, sizeof line, "Counts: RX=%u TX=%u\r\n", rx.pkt, stat.rtcp.tx.pkt);
        body += line;
    }

    pjsua_acc_id acc = info.acc_id;
    pjsip_tx_data* tdata = nullptr;
    const pjsip_method method = {PJSIP_OTHER_METHOD, pj_str(const_cast<char*>("PUBLISH"))};
    pj_str_t target = str(reporter.uri);
    if (pjsua_acc_create_request(acc, &method, &target, &tdata) != PJ_SUCCESS)
        return;
    const pj_str_t eventName = pj_str(const_cast<char*>("Event"));
    const pj_str_t eventValue = pj_str(const_cast<char*>("vq-rtcpxr"));
    pjsip_msg_add_hdr(tdata->msg, reinterpret_cast<pjsip_hdr*>(
                                      pjsip_generic_string_hdr_create(tdata->pool, &eventName, &eventValue)));
    const pj_str_t type = pj_str(const_cast<char*>("application"));
    const pj_str_t subtype = pj_str(const_cast<char*>("vq-rtcpxr"));
    pj_str_t content;
    // The body is copied into the request's pool, because the local string is gone by the time
    // pjsip sends or resends it.
    pj_strdup2_with_null(tdata->pool, &content, body.c_str());
    tdata->msg->body = pjsip_msg_body_create(tdata->pool, &type, &subtype, &content);
    // A challenge is answered with the account's credentials.
    std::unique_ptr<PublishAttempt> attempt(new PublishAttempt);
    pj_pool_t* pool = pjsua_pool_create("w4publishcfg", 512, 512);
    pjsua_acc_config config;
    // The credentials are copied into std::string before the pool holding the account's
    // configuration is released.
    if (pool && pjsua_acc_get_config(acc, pool, &config) == PJ_SUCCESS && config.cred_count > 0) {
        attempt->username = text(config.cred_info[0].username);
        attempt->password = text(config.cred_info[0].data);
    }
    if (pool)
        pj_pool_release(pool);
    sendPublish(tdata, std::move(attempt));
}

} // namespace CpSdk
} // namespace W4
