// The words for a SIP transport that could not be made, the same on both
// engines: which port or ports of which protocol, and why the last attempt
// failed (a port in use reads "Address already in use").
#pragma once

#include <pjsua-lib/pjsua.h>

#include <string>

// minPort 0: a port the system chooses. cause: the status of the last
// attempt (pjlib's or the system's, PJ_STATUS_FROM_OS).
inline std::string w4sua_transport_error(pjsip_transport_type_e type, unsigned minPort, unsigned maxPort,
                                         pj_status_t cause) {
    char buffer[PJ_ERR_MSG_SIZE];
    const pj_str_t text = pj_strerror(cause, buffer, sizeof buffer);
    const std::string why(text.ptr, static_cast<std::size_t>(text.slen > 0 ? text.slen : 0));
    const std::string protocol = pjsip_transport_get_type_name(type);
    if (minPort == 0)
        return "no SIP port (" + protocol + ") could be opened: " + why;
    if (maxPort <= minPort)
        return "SIP port " + std::to_string(minPort) + " (" + protocol + ") could not be opened: " + why;
    return "no SIP port from " + std::to_string(minPort) + " to " + std::to_string(maxPort) + " (" + protocol +
           ") could be opened: " + why;
}
