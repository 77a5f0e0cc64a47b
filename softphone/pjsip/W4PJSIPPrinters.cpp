/*
 * Writes pjsua's strings, registration results, call infos and account configurations to a log
 * stream. The record printers build on the pj_str_t printer, so each string field prints as its
 * length plus its text.
 */
#include "W4PJSIPPrinters.h"

std::ostream& operator<<(std::ostream& stream, const pj_str_t& text) {
    stream << "{ slen=" << text.slen;
    // An empty or unset string prints only its length, so a null ptr is never read.
    if (text.slen > 0)
        stream << ", ptr='" << std::string(text.ptr, static_cast<size_t>(text.slen)) << "'";
    return stream << " }";
}

std::ostream& operator<<(std::ostream& stream, const pjsip_regc_cbparam& param) {
    return stream << "{ status=" << param.status << ", code=" << param.code << ", reason=" << param.reason << " }";
}

std::ostream& operator<<(std::ostream& stream, const pjsua_reg_info& info) {
    stream << "{ renew=" << info.renew << ", cbparam=";
    // A report without registration callback parameters prints null in their place.
    if (info.cbparam)
        stream << *info.cbparam;
    else
        stream << "null";
    return stream << " }";
}

std::ostream& operator<<(std::ostream& stream, const pjsua_call_info& info) {
    // Writes only the call's ids, role, state and last status code, with no braces, so it reads as
    // part of the surrounding log text.
    return stream << "id=" << info.id << ", role=" << info.role << ", accId=" << info.acc_id
                  << ", state=" << info.state << ", last_status=" << info.last_status;
}

std::ostream& operator<<(std::ostream& stream, const pjsua_acc_config& config) {
    stream << "id=" << config.id << ", reg_uri=" << config.reg_uri << ", transport_id=" << config.transport_id
           << ", proxy_cnt=" << config.proxy_cnt;
    for (unsigned i = 0; i < config.proxy_cnt; ++i)
        stream << ", proxy[" << i << "]" << config.proxy[i];
    stream << ", cred_count=" << config.cred_count;
    // Each credential shows its realm, scheme, username and data type; its data field is left out.
    for (unsigned i = 0; i < config.cred_count; ++i) {
        const pjsip_cred_info& cred = config.cred_info[i];
        stream << ", cred_info[" << i << "].realm" << cred.realm << ", cred_info[" << i << "].scheme" << cred.scheme
               << ", cred_info[" << i << "].username" << cred.username << ", cred_info[" << i << "].data_type"
               << cred.data_type;
    }
    return stream << ", rtp_cfg.port=" << config.rtp_cfg.port << ", rtp_cfg.port_range" << config.rtp_cfg.port_range
                  << ", use_srtp=" << config.use_srtp;
}
