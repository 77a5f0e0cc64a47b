// The text of a call's party, the address of a From or To header, one rule
// for the pjsip engine and the SIP helper alike. pjsip prints a dialog's
// parties into buffers of PJSIP_MAX_URL_SIZE (256) bytes, and a party that
// does not fit (a display name of 232 characters, a user part of 260)
// reads "<-error: uri too long->". Here a party is printed whole, in a
// buffer sized to it.
#pragma once

#include <pjsip.h>

#include <string>

// The URI as pjsip prints it in a From or To header: a name-addr with its
// display name in double quotes before the address in angle brackets, a
// bare URI as the address alone. bound: the size of the message it came in
// (a byte of it prints to at most three, "#" as "%23"), which bounds the
// buffer; empty when it does not print within that.
std::string w4sua_party_text(const pjsip_uri* uri, std::size_t bound);
