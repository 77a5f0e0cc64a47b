/*
 * Tells whether a local port is taken by binding a new socket of the given family and type to it
 * on the any-address. A failed bind counts as in use, and the socket is closed afterwards either
 * way.
 */
#include "W4SuaNetPortProbe.h"

#include "W4SuaLog.h"

#define THIS_SENDER "nethlpapi"

pj_status_t net_is_port_used(int af, int type, pj_uint16_t port, bool* in_use, int flag)
{
    PJ_UNUSED_ARG(flag);
    PJ_ASSERT_RETURN(in_use, PJ_EINVAL);
    *in_use = false;
    pj_sockaddr addr;
    pj_status_t status = pj_sockaddr_init(af, &addr, NULL, port);
    // Failures before the bind return their own status with *in_use still false, so callers must
    // check the status before reading the answer.
    if (status != PJ_SUCCESS) {
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Unable to initialize socket address for port:%d", port);
        return status;
    }
    pj_sock_t sock;
    status = pj_sock_socket(af, type, 0, &sock);
    if (status != PJ_SUCCESS) {
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Unable to create socket for port:%d", port);
        return status;
    }
    status = pj_sock_bind(sock, &addr, pj_sockaddr_get_len(&addr));
    // Every bind error counts as in use, not just address-in-use. For example, a permission
    // refusal on a low port also reports Yes.
    if (status != PJ_SUCCESS) {
        char text[PJ_ERR_MSG_SIZE];
        pj_str_t msg = pj_strerror(status, text, sizeof(text));
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_DEBUG, "%.*s; port:%d", int(msg.slen), msg.ptr, port);
        *in_use = true;
    }
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_INFO, "Is port:%d in use? %s", port, *in_use ? "Yes" : "No");
    // Closing right away frees the port again after a successful bind, so the probe does not keep
    // the port it found free.
    pj_sock_shutdown(sock, PJ_SHUT_RDWR);
    pj_sock_close(sock);
    return PJ_SUCCESS;
}
