// The softphone's in-process audio system on Linux: virtual audio devices
// with properties and change listeners, output units that run a device's
// capture and playback on an I/O thread of their own, and a sample-rate
// converter. Devices are virtual; W4AudioSystemControl.h adds, removes and
// adjusts them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace W4 {
namespace AudioSystem {

using ObjectId = std::uint32_t;
using Status = std::int32_t;

constexpr std::uint32_t code(const char (&c)[5])
{
    return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
           (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}

constexpr ObjectId kUnknownObject = 0;
constexpr ObjectId kSystemObject = 1;

// Results. 0 is success; the others are four-character codes.
constexpr Status kNoError = 0;
constexpr Status kUnknownProperty = Status(code("who?"));
constexpr Status kBadObject = Status(code("!obj"));
constexpr Status kBadPropertySize = Status(code("!siz"));
constexpr Status kIllegalOperation = Status(code("nope"));
constexpr Status kUnsupported = Status(code("unop"));
constexpr Status kNotRunning = Status(code("stop"));
constexpr Status kFormatNotSupported = Status(code("!dat"));
constexpr Status kInvalidParameter = Status(code("!prm"));
constexpr Status kUninitialized = Status(code("!ini"));

// Property selectors.
namespace Property {
constexpr std::uint32_t DeviceList = code("dev#");          // system: ObjectId[]
constexpr std::uint32_t DefaultInput = code("dIn ");        // system: ObjectId
constexpr std::uint32_t DefaultOutput = code("dOut");       // system: ObjectId
constexpr std::uint32_t Name = code("name");                // device: C string
constexpr std::uint32_t StreamConfiguration = code("slay"); // device, per scope: BufferList
constexpr std::uint32_t NominalRate = code("nsrt");         // device: double
constexpr std::uint32_t MasterVolume = code("vmvc");        // device, per scope: float 0..1
constexpr std::uint32_t VolumeScalar = code("volm");        // device, per scope: float 0..1
constexpr std::uint32_t Mute = code("mute");                // device, per scope: uint32 1 = muted
constexpr std::uint32_t Alive = code("livn");               // device: uint32 0 = gone
constexpr std::uint32_t Latency = code("ltnc");             // device or unit: uint32 frames
constexpr std::uint32_t BufferFrameSize = code("fsiz");     // device or unit: uint32 frames
} // namespace Property

namespace Scope {
constexpr std::uint32_t Global = code("glob");
constexpr std::uint32_t Input = code("inpt");
constexpr std::uint32_t Output = code("outp");
constexpr std::uint32_t Any = code("****");
} // namespace Scope

constexpr std::uint32_t kMainElement = 0;
constexpr std::uint32_t kAnyElement = 0xFFFFFFFFu;

struct PropertyAddress {
    std::uint32_t selector;
    std::uint32_t scope;
    std::uint32_t element;
};

// Audio data: a list of interleaved buffers.
struct Buffer {
    std::uint32_t channels;
    std::uint32_t byteSize;
    void* data;
};

struct BufferList {
    std::uint32_t count;
    Buffer buffers[1];
};

// Byte size of a BufferList with n buffers.
constexpr std::uint32_t bufferListSize(std::uint32_t n)
{
    return std::uint32_t(sizeof(BufferList) - sizeof(Buffer) + (n ? n : 0) * sizeof(Buffer));
}

// Objects and properties.
bool hasProperty(ObjectId object, const PropertyAddress& address);
Status getPropertySize(ObjectId object, const PropertyAddress& address, std::uint32_t* size);
Status getProperty(ObjectId object, const PropertyAddress& address, std::uint32_t* ioSize, void* data);
Status setProperty(ObjectId object, const PropertyAddress& address, std::uint32_t size, const void* data);
// The channels of a device in one scope (Input or Output), from its stream
// configuration; 0 when it has none there or cannot be read.
std::uint32_t channelCount(ObjectId device, std::uint32_t scope);
// The system's devices (its DeviceList); none when it cannot be read.
std::vector<ObjectId> deviceList();
// A device's name; empty when it has none or it cannot be read.
std::string deviceName(ObjectId device);
// The system's default device for capture (DefaultInput) or playback
// (DefaultOutput); kUnknownObject when it cannot be read.
ObjectId defaultDevice(bool capture);

// Listeners are called on the audio system's notification thread with the
// addresses that changed. A listener is one (object, address, procedure,
// client data); adding it twice keeps one. Once removal has returned, the
// procedure is not running for that listener and will not be called again
// (unless it was removed from within a listener call).
using ListenerProc = Status (*)(ObjectId object, std::uint32_t count, const PropertyAddress* addresses,
                                void* clientData);
Status addListener(ObjectId object, const PropertyAddress& address, ListenerProc proc, void* clientData);
Status removeListener(ObjectId object, const PropertyAddress& address, ListenerProc proc, void* clientData);

// Sample formats: interleaved linear PCM.
namespace Format {
constexpr std::uint32_t LinearPCM = code("lpcm");
constexpr std::uint32_t SignedInteger = 1u << 2;
constexpr std::uint32_t Float = 1u << 0;
constexpr std::uint32_t Packed = 1u << 3;
} // namespace Format

struct StreamFormat {
    double sampleRate;
    std::uint32_t formatId;
    std::uint32_t flags;
    std::uint32_t bytesPerPacket;
    std::uint32_t framesPerPacket;
    std::uint32_t bytesPerFrame;
    std::uint32_t channelsPerFrame;
    std::uint32_t bitsPerChannel;
    std::uint32_t reserved;
};

struct TimeStamp {
    double sampleTime;
    std::uint64_t hostTime;
};

// Output units. One unit drives one device, capture (element 1) and/or
// playback (element 0), from an I/O thread of its own while it runs.
struct ComponentDescription {
    std::uint32_t type;
    std::uint32_t subType;
    std::uint32_t manufacturer;
};
namespace Component {
constexpr std::uint32_t OutputType = code("auou");
constexpr std::uint32_t DeviceOutput = code("ahal");
constexpr std::uint32_t Manufacturer = code("appl");
} // namespace Component

struct ComponentImpl;
using ComponentRef = const ComponentImpl*;
struct UnitImpl;
using Unit = UnitImpl*;

// Finds the device output unit; null for any other description.
ComponentRef findComponent(const ComponentDescription& description);

namespace UnitProperty {
constexpr std::uint32_t StreamFormat = 8;       // StreamFormat
constexpr std::uint32_t RenderCallback = 23;    // CallbackSpec, input scope of element 0
constexpr std::uint32_t CurrentDevice = 2000;   // ObjectId, global
constexpr std::uint32_t EnableIO = 2003;        // uint32, input scope of element 1 / output scope of element 0
constexpr std::uint32_t InputCallback = 2005;   // CallbackSpec, global
constexpr std::uint32_t Latency = Property::Latency;               // uint32 frames (device's)
constexpr std::uint32_t BufferFrameSize = Property::BufferFrameSize; // uint32 frames
constexpr std::uint32_t Volume = Property::VolumeScalar;           // float gain of the unit's playback
} // namespace UnitProperty

namespace UnitScope {
constexpr std::uint32_t Global = 0;
constexpr std::uint32_t Input = 1;
constexpr std::uint32_t Output = 2;
} // namespace UnitScope

// Render callback (ioData to fill) and input callback (ioData null: call
// renderUnit on element 1 to fetch the captured frames).
using RenderProc = Status (*)(void* refCon, std::uint32_t* flags, const TimeStamp* timeStamp,
                              std::uint32_t element, std::uint32_t frames, BufferList* ioData);
struct CallbackSpec {
    RenderProc proc;
    void* refCon;
};

Status newUnit(ComponentRef component, Unit* unit);
Status disposeUnit(Unit unit);
Status initializeUnit(Unit unit);
Status uninitializeUnit(Unit unit);
Status startUnit(Unit unit);
Status stopUnit(Unit unit);
Status setUnitProperty(Unit unit, std::uint32_t property, std::uint32_t scope, std::uint32_t element,
                       const void* data, std::uint32_t size);
Status getUnitProperty(Unit unit, std::uint32_t property, std::uint32_t scope, std::uint32_t element,
                       void* data, std::uint32_t* ioSize);
// Only valid from within the unit's input callback.
Status renderUnit(Unit unit, std::uint32_t* flags, const TimeStamp* timeStamp, std::uint32_t element,
                  std::uint32_t frames, BufferList* ioData);

// Sample-rate conversion of interleaved 16-bit PCM (speexdsp underneath).
struct ConverterImpl;
using Converter = ConverterImpl*;
// Hands the converter input: set *ioPackets to the frames provided (0 = no
// more for now) and point ioData's buffer at them; the data stays valid
// until the next call.
using ConverterInputProc = Status (*)(Converter converter, std::uint32_t* ioPackets, BufferList* ioData,
                                      void* userData);
Status newConverter(const StreamFormat& source, const StreamFormat& destination, Converter* converter);
Status disposeConverter(Converter converter);
Status resetConverter(Converter converter);
// Fills up to *ioPackets frames of output into outData's first buffer,
// pulling input through proc; *ioPackets receives the frames produced.
Status fillConverterBuffer(Converter converter, ConverterInputProc proc, void* userData,
                           std::uint32_t* ioPackets, BufferList* outData);

} // namespace AudioSystem
} // namespace W4
