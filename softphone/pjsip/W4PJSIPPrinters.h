#pragma once

// Log forms of pjsua's records. A credential's secret is never written.

#include <ostream>

#include <pjsua-lib/pjsua.h>

std::ostream& operator<<(std::ostream& stream, const pj_str_t& text);
std::ostream& operator<<(std::ostream& stream, const pjsip_regc_cbparam& param);
std::ostream& operator<<(std::ostream& stream, const pjsua_reg_info& info);
std::ostream& operator<<(std::ostream& stream, const pjsua_call_info& info);
std::ostream& operator<<(std::ostream& stream, const pjsua_acc_config& config);
