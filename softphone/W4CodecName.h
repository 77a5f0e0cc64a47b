#pragma once

// The one reading of the codec name a client gives to setCodecPriority, for
// both engines, before either is asked: the name must name exactly one codec
// of the engine's list, whole. Either engine's form is taken, in any letter
// case (pjmedia and SDP compare encoding names so): the name as the list
// shows it ("PCMU/8000/1" on pjsip, "PCMU" on counterpath), or the encoding
// name alone ("PCMU"), with its clock rate ("PCMU/8000"), or with its clock
// rate and channel count ("PCMU/8000/1"). Nothing is taken as the start of
// a name: "", "PCM", "PCMU/" and "PCMU/80" name no codec (pjsua would have
// changed every codec they start).

#include "W4Engine.h"
#include "W4Result.h"

#include <string>

namespace W4 {

// The longest codec name taken; pjmedia's codec ids are at most 32.
constexpr std::size_t MaxCodecNameLength = 64;

// The codec's name as the engine lists it, or a failure
// (CodecNameNotSpecified for an empty name, UnableToSetCodecPriority for any
// other) whose details say what is wrong with the name.
Result<std::string> listedCodecName(const Engine::Codecs& codecs, const std::string& name);

} // namespace W4
