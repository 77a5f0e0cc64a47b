// A port at another clock rate in front of a downstream port (the
// conference bridge's master port): pjmedia's resample port, except that an
// empty frame put into it reaches the downstream as one frame of silence.
#pragma once

#include <pjmedia.h>

// options: pjmedia resample options (PJMEDIA_RESAMPLE_USE_LINEAR,
// PJMEDIA_RESAMPLE_USE_SMALL_FILTER, PJMEDIA_RESAMPLE_DONT_DESTROY_DN).
pj_status_t w4sua_conf_resample_port_create(pj_pool_t* pool, pjmedia_port* dn_port, unsigned clock_rate,
                                            unsigned options, pjmedia_port** p_port);
