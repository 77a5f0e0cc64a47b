// Over TCP and TLS pjsua's Contact names this phone's instance
// (+sip.instance) and a registration id (reg-id), and a registrar such as
// kamailio then matches bindings by them rather than by the Contact. With
// pjsua's default every account has reg-id 1: un-REGISTERing one account of
// a user took away another account's binding of the same user, which still
// read "registered" and was never called. Each account takes an id of its
// own.
#pragma once

#include <pjsua-lib/pjsua.h>

#include <string>

// Gives the account the registration id (1 or more, unique among the
// accounts alive at once). *text holds its text and must outlive
// pjsua_acc_add(), which copies the configuration.
void w4sua_acc_set_reg_id(pjsua_acc_config* config, unsigned id, std::string* text);
