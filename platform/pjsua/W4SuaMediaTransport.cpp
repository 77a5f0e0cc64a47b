/*
 * Moves a call's media onto a UDP socket pair inside the account's RTP port range when the
 * transport pjsua created lies outside it. on_create_media_transport_callback hands pjsua's
 * transport to in_port_range. That function binds a new pair with bind_pair, works out its
 * advertised addresses with public_addresses and attaches a UDP transport to it. When the old
 * transport was an SRTP adapter, the new one is wrapped in an SRTP adapter as well. pjsua's media
 * records are then pointed at the new member and the old transport is closed; on any failure
 * pjsua's transport is returned as it was, and the call's own SRTP use is applied last in every
 * case.
 */
#include "W4SuaMediaTransport.h"

#include "W4SuaCallSrtp.h"
#include "W4SuaLog.h"

#include <pjsua-lib/pjsua_internal.h>

#include <cstring>

#define THIS_SENDER "w4medtrsp"

namespace {

void log_reachable(const pj_sockaddr* rtp, const pj_sockaddr* rtcp)
{
    // Room for an IPv6 address in brackets plus a port; flag 3 prints both.
    char text[PJ_INET6_ADDRSTRLEN + 10];
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_DEBUG, "RTP socket reachable at %s", pj_sockaddr_print(rtp, text, sizeof(text), 3));
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_DEBUG, "RTCP socket reachable at %s",
              pj_sockaddr_print(rtcp, text, sizeof(text), 3));
}

void close_socket(pj_sock_t& sock)
{
    // Marks the socket closed, so a second close of the same variable does nothing.
    if (sock != PJ_INVALID_SOCKET) {
        pj_sock_close(sock);
        sock = PJ_INVALID_SOCKET;
    }
}

// The SRTP information of a transport, when it is an SRTP adapter. It lies
// in a byte buffer without the alignment of its type, so it is copied out.
bool find_srtp_info(const pjmedia_transport_info& info, pjmedia_srtp_info& srtp)
{
    for (unsigned i = 0; i < info.specific_info_cnt; ++i) {
        if (info.spc_info[i].type == PJMEDIA_TRANSPORT_TYPE_SRTP) {
            std::memcpy(&srtp, info.spc_info[i].buffer, sizeof(srtp));
            return true;
        }
    }
    return false;
}

// pjsua keeps the member of its SRTP adapter as the call media's original
// transport. When the adapter is replaced, that member goes with it: point
// pjsua's bookkeeping at the new member instead.
void update_pjsua_bookkeeping(pjsua_call_id call_id, pjmedia_transport* base_tp, pjmedia_transport* new_member)
{
    // pjsua_var.calls is indexed by the id, so an id outside it is ignored.
    if (call_id < 0 || call_id >= int(PJSUA_MAX_CALLS))
        return;
    pjsua_call& call = pjsua_var.calls[call_id];
    for (unsigned i = 0; i < PJSUA_MAX_CALL_MEDIA; ++i) {
        // The transport being replaced may sit in the provisional media list, the active one, or
        // both.
        pjsua_call_media* lists[] = {&call.media_prov[i], &call.media[i]};
        for (pjsua_call_media* med : lists) {
            if (med->tp == base_tp)
                med->tp_orig = new_member;
        }
    }
}

struct socket_pair {
    pjmedia_sock_info info;
    bool bound;
};

// Searches the window for an RTP/RTCP pair; false on a hard failure (its
// line is logged), with pair.bound false when the window had no free pair.
bool bind_pair(int af, const pj_sockaddr& bind_template, unsigned first, unsigned width,
               const pjsua_transport_config& cfg, socket_pair& pair)
{
    pair.bound = false;
    // One address is reused for both binds, each setting its own port, so after a success it
    // carries the RTCP port p+1.
    pj_sockaddr bind_addr = bind_template;
    // Only even ports counted from first are tried: with first 4000 and width 10 the pairs are
    // 4000/4001 up to 4008/4009.
    for (unsigned p = first; p < first + width && p + 1 <= 65535; p += 2) {
        pj_sock_t rtp = PJ_INVALID_SOCKET, rtcp = PJ_INVALID_SOCKET;
        if (pj_sock_socket(af, pj_SOCK_DGRAM(), 0, &rtp) != PJ_SUCCESS) {
            W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "socket() error");
            return false;
        }
        pj_sock_apply_qos2(rtp, cfg.qos_type, &cfg.qos_params, 2, THIS_SENDER, "RTP socket");
        pj_sockaddr_set_port(&bind_addr, pj_uint16_t(p));
        // A port already in use moves the search on to the next pair; only failing to make a
        // socket ends it.
        if (pj_sock_bind(rtp, &bind_addr, pj_sockaddr_get_len(&bind_addr)) != PJ_SUCCESS) {
            close_socket(rtp);
            continue;
        }
        if (pj_sock_socket(af, pj_SOCK_DGRAM(), 0, &rtcp) != PJ_SUCCESS) {
            W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "socket() error");
            close_socket(rtp);
            return false;
        }
        pj_sock_apply_qos2(rtcp, cfg.qos_type, &cfg.qos_params, 2, THIS_SENDER, "RTCP socket");
        pj_sockaddr_set_port(&bind_addr, pj_uint16_t(p + 1));
        if (pj_sock_bind(rtcp, &bind_addr, pj_sockaddr_get_len(&bind_addr)) != PJ_SUCCESS) {
            close_socket(rtp);
            close_socket(rtcp);
            continue;
        }
        pair.info.rtp_sock = rtp;
        pair.info.rtcp_sock = rtcp;
        pair.bound = true;
        // bind_addr still holds p+1 here, which is RTCP's port, so RTP's port is set back to p.
        pair.info.rtp_addr_name = bind_addr;
        pj_sockaddr_set_port(&pair.info.rtp_addr_name, pj_uint16_t(p));
        pair.info.rtcp_addr_name = bind_addr;
        return true;
    }
    return true;
}

// Works out the addresses at which the pair is reachable; closes the
// sockets and answers false on failure.
bool public_addresses(int af, pjsua_acc_id acc_id, const pjsua_transport_config& cfg, pj_sockaddr bind_addr,
                      socket_pair& pair)
{
    pjmedia_sock_info& si = pair.info;
    unsigned rtp_port = pj_sockaddr_get_port(&si.rtp_addr_name);
    // STUN is tried only for IPv4 when the account uses it, and then only if pjsua resolved a
    // server.
    bool use_stun = af == pj_AF_INET() && pjsua_sip_acc_is_using_stun(acc_id);
    if (use_stun && pjsua_var.stun_status == PJ_SUCCESS && pjsua_var.stun_srv.addr.sa_family != 0) {
        char host[PJ_INET6_ADDRSTRLEN];
        pj_sockaddr_print(&pjsua_var.stun_srv, host, sizeof(host), 0);
        pj_str_t server = pj_str(host);
        int server_port = pj_sockaddr_get_port(&pjsua_var.stun_srv);
        pjstun_setting setting;
        pj_bzero(&setting, sizeof(setting));
        setting.use_stun2 = pjsua_var.ua_cfg.stun_map_use_stun2;
        setting.af = af;
        setting.srv1 = setting.srv2 = server;
        setting.port1 = setting.port2 = server_port;
        pj_sock_t socks[2] = {si.rtp_sock, si.rtcp_sock};
        pj_sockaddr_in mapped[2];
        // Both sockets are mapped in one query: mapped[0] is RTP's public address and mapped[1] is
        // RTCP's.
        pj_status_t status = pjstun_get_mapped_addr2(&pjsua_var.cp.factory, &setting, 2, socks, mapped);
        if (status != PJ_SUCCESS) {
            W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "STUN resolve error");
            close_socket(si.rtp_sock);
            close_socket(si.rtcp_sock);
            return false;
        }
        unsigned mapped_rtp = pj_ntohs(mapped[0].sin_port);
        unsigned mapped_rtcp = pj_ntohs(mapped[1].sin_port);
        // A non-adjacent RTCP mapping is only noted; both mapped addresses are used as they are.
        if (mapped_rtcp != mapped_rtp + 1)
            W4SUA_LOG(THIS_SENDER, W4SUA_LOG_DEBUG, "Note: STUN mapped RTCP port %d is not adjacent to RTP port %d",
                      mapped_rtcp, mapped_rtp);
        pj_sockaddr_cp(&si.rtp_addr_name, &mapped[0]);
        pj_sockaddr_cp(&si.rtcp_addr_name, &mapped[1]);
        return true;
    }
    // A configured public address is advertised with the local ports, RTCP at RTP+1.
    if (cfg.public_addr.slen) {
        if (pj_sockaddr_init(af, &si.rtp_addr_name, &cfg.public_addr, pj_uint16_t(rtp_port)) != PJ_SUCCESS ||
            pj_sockaddr_init(af, &si.rtcp_addr_name, &cfg.public_addr, pj_uint16_t(rtp_port + 1)) != PJ_SUCCESS) {
            close_socket(si.rtp_sock);
            close_socket(si.rtcp_sock);
            return false;
        }
        return true;
    }
    // When bound to the any-address, the host's IP is advertised instead; bind_addr is a copy, so
    // the caller's address stays as it was.
    if (!pj_sockaddr_has_addr(&bind_addr)) {
        if (pj_gethostip(af, &bind_addr) != PJ_SUCCESS) {
            close_socket(si.rtp_sock);
            close_socket(si.rtcp_sock);
            return false;
        }
    }
    si.rtp_addr_name = bind_addr;
    pj_sockaddr_set_port(&si.rtp_addr_name, pj_uint16_t(rtp_port));
    si.rtcp_addr_name = bind_addr;
    pj_sockaddr_set_port(&si.rtcp_addr_name, pj_uint16_t(rtp_port + 1));
    return true;
}

// The caller returns base_tp, so pjsua's own transport stays in use.
pjmedia_transport* fail(pjmedia_transport* base_tp)
{
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Unable to create RTP/RTCP socket");
    return base_tp;
}

} // namespace

pj_status_t w4sua_media_transport_init(w4sua_create_media_transport_cb* slot)
{
    // Hands the caller the callback to install; 'slot' must not be null.
    PJ_ASSERT_RETURN(slot, PJ_EINVAL);
    *slot = &on_create_media_transport_callback;
    return PJ_SUCCESS;
}

namespace {

// pjsua's transport, or one in the account's RTP port range.
pjmedia_transport* in_port_range(pjsua_call_id call_id, pjmedia_transport* base_tp)
{
    pjsua_call_info call_info;
    // Without a transport, call info or a valid account, nothing is replaced.
    if (!base_tp || pjsua_call_get_info(call_id, &call_info) != PJ_SUCCESS || !pjsua_acc_is_valid(call_info.acc_id))
        return base_tp;
    const pjsua_acc_config& acc_cfg = pjsua_var.acc[call_info.acc_id].cfg;
    const pjsua_transport_config& cfg = acc_cfg.rtp_cfg;
    // Port 0 means the account sets no range.
    if (cfg.port == 0)
        return base_tp;

    pjmedia_transport_info base_info;
    pjmedia_transport_info_init(&base_info);
    if (base_tp->op && base_tp->op->get_info)
        pjmedia_transport_get_info(base_tp, &base_info);

    const unsigned first = cfg.port;
    // A range under 2 still allows one pair: port 4000 with range 0 searches only 4000/4001.
    const unsigned width = cfg.port_range < 2 ? 2 : cfg.port_range;
    unsigned base_port = pj_sockaddr_get_port(&base_info.sock_info.rtp_addr_name);
    // pjsua's own transport is kept as it is when it already lies in the range.
    if (base_port >= first && base_port < first + width) {
        log_reachable(&base_info.sock_info.rtp_addr_name, &base_info.sock_info.rtcp_addr_name);
        return base_tp;
    }

    const int af = acc_cfg.ipv6_media_use != PJSUA_IPV6_DISABLED ? pj_AF_INET6() : pj_AF_INET();
    if (af == pj_AF_INET() && pjsua_sip_acc_is_using_stun(call_info.acc_id)) {
        // The STUN server is resolved before binding, so public_addresses can read
        // pjsua_var.stun_srv and stun_status.
        if (resolve_stun_server(PJ_TRUE, PJ_FALSE, 0) != PJ_SUCCESS) {
            W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Error resolving STUN server");
            return fail(base_tp);
        }
    }

    pj_sockaddr bind_addr;
    // The any-address, unless the account names a bound address.
    pj_sockaddr_init(af, &bind_addr, NULL, 0);
    if (cfg.bound_addr.slen && pj_sockaddr_init(af, &bind_addr, &cfg.bound_addr, 0) != PJ_SUCCESS) {
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Unable to resolve transport bind address");
        return fail(base_tp);
    }

    socket_pair pair;
    pj_bzero(&pair, sizeof(pair));
    // Both sockets start invalid; bind_pair sets them only once both are bound.
    pair.info.rtp_sock = pair.info.rtcp_sock = PJ_INVALID_SOCKET;
    if (!bind_pair(af, bind_addr, first, width, cfg, pair))
        return fail(base_tp);
    if (!pair.bound) {
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Unable to find appropriate RTP/RTCP ports combination");
        return fail(base_tp);
    }
    if (!public_addresses(af, call_info.acc_id, cfg, bind_addr, pair))
        return fail(base_tp);

    log_reachable(&pair.info.rtp_addr_name, &pair.info.rtcp_addr_name);
    pjmedia_transport* udp = NULL;
    // The sockets are closed here only when attaching fails.
    if (pjmedia_transport_udp_attach(pjsua_var.med_endpt, NULL, &pair.info, 0, &udp) != PJ_SUCCESS) {
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Unable to create media transport");
        close_socket(pair.info.rtp_sock);
        close_socket(pair.info.rtcp_sock);
        return base_tp;
    }

    pjmedia_transport* result = udp;
    pjmedia_srtp_info base_srtp;
    // If pjsua's transport was an SRTP adapter, the new UDP transport is wrapped in one too, with
    // close_member_tp set, so closing the adapter also closes the UDP transport.
    if (find_srtp_info(base_info, base_srtp)) {
        pjmedia_srtp_setting setting;
        pjmedia_srtp_setting_default(&setting);
        setting.close_member_tp = PJ_TRUE;
        // The higher of the local and the peer's use is taken, so mandatory wins over optional and
        // optional over disabled.
        setting.use = base_srtp.use > base_srtp.peer_use ? base_srtp.use : base_srtp.peer_use;
        pjmedia_transport* srtp = NULL;
        if (pjmedia_transport_srtp_create(pjsua_var.med_endpt, udp, &setting, &srtp) != PJ_SUCCESS) {
            // On this failure only the new UDP transport is closed, and pjsua's transport stays in
            // use.
            pjmedia_transport_close(udp);
            W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Unable to create SRTP media transport adapter");
            return base_tp;
        }
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_DEBUG, "SRTP usage:%d", int(setting.use));
        result = srtp;
    }

    // The bookkeeping is pointed at the UDP member before the old transport is closed, and the old
    // one is closed only once its replacement is complete.
    update_pjsua_bookkeeping(call_id, base_tp, udp);
    pjmedia_transport_close(base_tp);
    return result;
}

} // namespace

pjmedia_transport* on_create_media_transport_callback(pjsua_call_id call_id, unsigned media_idx,
                                                      pjmedia_transport* base_tp, unsigned flags)
{
    // Every media index and every set of flags goes through the same range check.
    PJ_UNUSED_ARG(media_idx);
    PJ_UNUSED_ARG(flags);
    pjmedia_transport* transport = in_port_range(call_id, base_tp);
    // The call's own SRTP use (W4SuaCallSrtp.h), also on an adapter made
    // anew above, which takes the account's.
    w4sua_call_srtp_transport(call_id, transport);
    return transport;
}
