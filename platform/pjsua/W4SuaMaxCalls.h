// The number of call slots a program gives pjsua (pjsua_config.max_calls).
#pragma once

// The program's own number, or for tests only W4_TEST_MAX_CALLS when it
// names a number from 1 to the program's: tests fill the slots with a few
// calls.
unsigned w4sua_max_calls(unsigned product);
