// How both engines read a registrar's refusal of an account's credentials.
#pragma once

#include <pjsip-ua/sip_regc.h>

// Whether a final answer to a REGISTER refuses the account's credentials: a
// 401 or 407 that pjsua could not answer (the one it answered was refused
// too), or a 403 to a request that carried them.
bool w4sua_reg_credentials_refused(const pjsip_regc_cbparam* param);
