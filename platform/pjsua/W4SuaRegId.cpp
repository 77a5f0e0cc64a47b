#include "W4SuaRegId.h"

void w4sua_acc_set_reg_id(pjsua_acc_config* config, unsigned id, std::string* text) {
    // An id is a positive 31-bit number.
    *text = std::to_string(id % 0x7fffffffu == 0 ? 1u : id % 0x7fffffffu);
    config->rfc5626_reg_id = pj_str(const_cast<char*>(text->c_str()));
}
