// System volume and mute of the audio devices, notifications of device-list,
// default-device, volume and mute changes, the system default devices, and
// a check whether a device is still the one listed; it also puts the
// softphone's own audio-device factory in place.
//
// Device indices are pjmedia's global audio-device indices, with -1 for the
// default capture and -2 for the default playback device. Volume is 0..100.
#pragma once

#include <pjsua-lib/pjsua.h>

typedef void (*w4sua_device_handler)(void);
typedef void (*w4sua_default_device_handler)(int device);
typedef void (*w4sua_device_volume_handler)(int device, unsigned volume, bool muted);

// The locked API: checks pjsua's state (PJ_EIGNORED), takes the pjsua lock
// (PJ_EBUG when refused) and forwards to the extension.
pj_status_t w4sua_audio_dev_ext_init(void);
pj_status_t w4sua_audio_dev_ext_shutdown(void);
pj_status_t w4sua_audio_dev_ext_get_output_volume(int device, unsigned* volume);
pj_status_t w4sua_audio_dev_ext_get_input_volume(int device, unsigned* volume);
pj_status_t w4sua_audio_dev_ext_set_output_volume(int device, unsigned volume);
pj_status_t w4sua_audio_dev_ext_set_input_volume(int device, unsigned volume);
pj_status_t w4sua_audio_dev_ext_set_output_mute(int device, bool mute);
pj_status_t w4sua_audio_dev_ext_is_output_muted(int device, bool* muted);
pj_status_t w4sua_audio_dev_ext_set_input_mute(int device, bool mute);
pj_status_t w4sua_audio_dev_ext_is_input_muted(int device, bool* muted);
pj_status_t w4sua_audio_dev_ext_set_device_handler(w4sua_device_handler handler);
pj_status_t w4sua_audio_dev_ext_set_default_input_handler(w4sua_default_device_handler handler);
pj_status_t w4sua_audio_dev_ext_set_default_output_handler(w4sua_default_device_handler handler);
pj_status_t w4sua_audio_dev_ext_set_device_output_volume_handler(int device, w4sua_device_volume_handler handler);
pj_status_t w4sua_audio_dev_ext_set_device_input_volume_handler(int device, w4sua_device_volume_handler handler);
pj_status_t w4sua_audio_dev_ext_get_system_default_in(int* device);
pj_status_t w4sua_audio_dev_ext_get_system_default_out(int* device);
pj_status_t w4sua_audio_dev_ext_check_device(int device, bool* changed);

// The extension itself (no lock of its own).
pj_status_t w4sua_audio_dev_ext_unlocked_get_output_volume(int device, unsigned* volume);
pj_status_t w4sua_audio_dev_ext_unlocked_get_input_volume(int device, unsigned* volume);
pj_status_t w4sua_audio_dev_ext_unlocked_set_output_volume(int device, unsigned volume);
pj_status_t w4sua_audio_dev_ext_unlocked_set_input_volume(int device, unsigned volume);
pj_status_t w4sua_audio_dev_ext_unlocked_set_output_mute(int device, bool mute);
pj_status_t w4sua_audio_dev_ext_unlocked_set_input_mute(int device, bool mute);
pj_status_t w4sua_audio_dev_ext_unlocked_is_output_muted(int device, bool* muted);
pj_status_t w4sua_audio_dev_ext_unlocked_is_input_muted(int device, bool* muted);
pj_status_t w4sua_audio_dev_ext_unlocked_set_device_notifier(w4sua_device_handler handler);
pj_status_t w4sua_audio_dev_ext_unlocked_set_default_input_notifier(w4sua_default_device_handler handler);
pj_status_t w4sua_audio_dev_ext_unlocked_set_default_output_notifier(w4sua_default_device_handler handler);
pj_status_t w4sua_audio_dev_ext_unlocked_set_output_device_volume_notifier(int device, w4sua_device_volume_handler handler);
pj_status_t w4sua_audio_dev_ext_unlocked_set_input_device_volume_notifier(int device, w4sua_device_volume_handler handler);
pj_status_t w4sua_audio_dev_ext_unlocked_get_system_default_in(int* device);
pj_status_t w4sua_audio_dev_ext_unlocked_get_system_default_out(int* device);
pj_status_t w4sua_audio_dev_ext_unlocked_check_device(int device, bool* changed);
