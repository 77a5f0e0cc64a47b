// The pjsua instance the layer's static state belongs to. A part that sets
// up state for the running instance registers its reset here; the resets run
// (last registered first) while that instance's SIP endpoint is destroyed,
// inside pjsua_destroy, when its pools still exist. So the next instance
// starts from clean state even when pjsua was destroyed without the layer's
// teardown.
#pragma once

// Registers 'reset' for the running instance (once; later calls for the same
// instance do nothing). False when there is no instance to watch.
bool w4sua_instance_watch(void (*reset)(void));
