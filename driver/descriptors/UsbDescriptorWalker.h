// One place that checks USB descriptor lengths. The walker hands out views whose bytes lie
// inside the walked range; the Uac1 validators check that a class-specific descriptor covers
// its subtype's fixed fields and counted arrays. Parsers read fields from checked views only.
#pragma once

#include <wdm.h>

constexpr UCHAR kUsbInterfaceDescriptor = 0x04;
constexpr UCHAR kUsbEndpointDescriptor = 0x05;
constexpr UCHAR kUsbInterfaceAssociationDescriptor = 0x0B;
constexpr UCHAR kCsInterface = 0x24;
constexpr UCHAR kCsEndpoint = 0x25;
constexpr UCHAR kUsbClassAudio = 1;
constexpr UCHAR kAudioSubclassControl = 1;
constexpr UCHAR kAudioSubclassStreaming = 2;

// Audio Control subtypes of USB Audio Class 1.
enum Uac1ControlSubtype : UCHAR {
  kUac1Header = 1,
  kUac1InputTerminal = 2,
  kUac1OutputTerminal = 3,
  kUac1MixerUnit = 4,
  kUac1SelectorUnit = 5,
  kUac1FeatureUnit = 6,
  kUac1ProcessingUnit = 7,
  kUac1ExtensionUnit = 8,
};

// Audio Streaming subtypes.
enum Uac1StreamSubtype : UCHAR {
  kUac1AsGeneral = 1,
  kUac1FormatType = 2,
};

struct UsbDescriptorView {
  const UCHAR* Bytes;
  ULONG Length;

  UCHAR Type() const { return Bytes[1]; }
  // Only on views whose Length is at least 3.
  UCHAR Subtype() const { return Bytes[2]; }
  UCHAR U8(ULONG offset) const { return Bytes[offset]; }
  USHORT U16(ULONG offset) const { return USHORT(Bytes[offset] | (Bytes[offset + 1] << 8)); }
  ULONG U24(ULONG offset) const {
    return ULONG(Bytes[offset]) | (ULONG(Bytes[offset + 1]) << 8) | (ULONG(Bytes[offset + 2]) << 16);
  }
  BOOLEAN IsClassInterface(UCHAR subtype) const {
    return Length >= 3 && Type() == kCsInterface && Subtype() == subtype;
  }
};

class UsbDescriptorWalker {
 public:
  // Walks Length bytes from Bytes. The caller owns the bytes for the walker's life.
  UsbDescriptorWalker(const UCHAR* Bytes, ULONG Length) : m_Bytes(Bytes), m_Length(Bytes ? Length : 0) {}

  // The next descriptor: STATUS_SUCCESS with a view, STATUS_NO_MORE_ENTRIES at the end, and
  // STATUS_UNSUCCESSFUL for a bLength below 2 or past the end (the walk stays there).
  NTSTATUS Next(UsbDescriptorView* View);

  ULONG Offset() const { return m_Offset; }
  ULONG Remaining() const { return m_Length - m_Offset; }

 private:
  const UCHAR* m_Bytes;
  ULONG m_Length;
  ULONG m_Offset = 0;
  BOOLEAN m_Failed = FALSE;
};

// The walked length of a configuration descriptor: min(wTotalLength, bytes received);
// 0 when wTotalLength is below 9 or the header is not there.
ULONG UsbConfigurationWalkLength(const UCHAR* Configuration, ULONG Received);
// The walked length of the device's stored configuration copy, whose wTotalLength already
// counts only the bytes that arrived; 0 without a copy.
ULONG UsbStoredConfigurationLength(const UCHAR* Configuration);

// A standard interface descriptor of at least 9 bytes with the given class and subclass
// (any protocol when Protocol is 0xFF).
BOOLEAN UsbIsAudioInterface(const UsbDescriptorView& View, UCHAR Subclass, UCHAR Protocol = 0xFF);

// Finds the first standard interface descriptor of audio class and Subclass in the walked
// range from Start, with the given number and setting (0xFF: any). Returns null when none.
const UCHAR* UsbFindAudioInterface(const UCHAR* Start, ULONG Length, UCHAR Subclass, UCHAR InterfaceNumber = 0xFF,
                                   UCHAR AlternateSetting = 0xFF);

// The descriptors of an interface end where the next interface, or the association that groups
// the next ones, begins.
inline BOOLEAN UsbStartsAnotherInterface(const UsbDescriptorView& View) {
  return View.Type() == kUsbInterfaceDescriptor || View.Type() == kUsbInterfaceAssociationDescriptor;
}

// Hands Visit(view, offset) each class-specific interface descriptor after the interface
// descriptor at Interface (Length bytes from it, the interface descriptor checked by the caller),
// up to the next interface; endpoints and the vendor- or other-class descriptors an interface may
// carry among its own are passed over. offset is the walker's, past the descriptor. Visit's
// failure ends the walk with its status; a bLength that breaks the walk calls Broken(offset) and
// ends it with STATUS_UNSUCCESSFUL.
template <class Visit, class Broken>
NTSTATUS UsbWalkClassInterfaceDescriptors(const UCHAR* Interface, ULONG Length, Visit visit, Broken broken) {
  UsbDescriptorWalker walker(Interface + Interface[0], Length - Interface[0]);
  UsbDescriptorView view;
  NTSTATUS status;
  while ((status = walker.Next(&view)) == STATUS_SUCCESS) {
    if (UsbStartsAnotherInterface(view)) {
      return STATUS_SUCCESS;
    }
    if (view.Type() != kCsInterface) {
      continue;
    }
    status = visit(view, walker.Offset());
    if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  if (status == STATUS_UNSUCCESSFUL) {
    broken(walker.Offset());
    return status;
  }
  return STATUS_SUCCESS;
}

// Interface numbers met so far in one walk of a configuration.
class UsbInterfaceNumberSet {
 public:
  // FALSE when Number was already met.
  BOOLEAN Add(UCHAR Number) {
    const UCHAR bit = UCHAR(1u << (Number % 8));
    if ((m_Bits[Number / 8] & bit) != 0) {
      return FALSE;
    }
    m_Bits[Number / 8] |= bit;
    return TRUE;
  }

 private:
  UCHAR m_Bits[32] = {};
};

// Hands Parse(interface, length, &consumed) the audio streaming interface at Interface (checked
// by the caller), then each one found after what the last consumed, to the end of the Length
// bytes from Interface; the first failure ends the walk with its status. A setting of an
// interface number already parsed that turns up after another interface is passed over: one
// interface is one stream.
template <class Parse>
NTSTATUS UsbForEachStreamingInterface(const UCHAR* Interface, ULONG Length, Parse parse) {
  UsbInterfaceNumberSet parsed;
  const UCHAR* current = Interface;
  ULONG remaining = Length;
  while (current != nullptr) {
    ULONG consumed = current[0];
    if (parsed.Add(current[2])) {
      const NTSTATUS status = parse(current, remaining, &consumed);
      if (!NT_SUCCESS(status)) {
        return status;
      }
    }
    current += consumed;
    remaining -= consumed;
    current = UsbFindAudioInterface(current, remaining, kAudioSubclassStreaming);
    if (current != nullptr) {
      remaining = Length - ULONG(current - Interface);
    }
  }
  return STATUS_SUCCESS;
}

// What the walk of one audio streaming interface meets next.
enum class UsbStreamingStep : UCHAR {
  End,              // the walked range ends
  BrokenLength,     // a bLength breaks the walk
  Setting,          // a further alternate setting of the interface
  ClassDescriptor,  // a class-specific interface descriptor
};

// Walks the descriptors of one audio streaming interface after its interface descriptor (Length
// bytes from it): its further alternate settings, wherever they stand in the range, and their
// class-specific interface descriptors, passing over endpoints, any other descriptor and other
// interfaces.
class UsbStreamingInterfaceWalk {
 public:
  UsbStreamingInterfaceWalk(const UCHAR* Interface, ULONG Length)
      : m_Walker(Interface + Interface[0], Length - Interface[0]),
        m_HeaderBytes(Interface[0]),
        m_Number(Interface[2]),
        m_End(Length) {}

  UsbStreamingStep Next(UsbDescriptorView* View);

  // Where the last descriptor met starts, from the interface descriptor.
  ULONG Before() const { return m_Before; }
  // How many bytes the interface's first run of descriptors takes: to the first other interface
  // (or association), else all; wherever the caller stopped walking.
  ULONG End();
  const UsbDescriptorWalker& Walker() const { return m_Walker; }

 private:
  UsbDescriptorWalker m_Walker;
  ULONG m_HeaderBytes;
  UCHAR m_Number;
  ULONG m_End;
  ULONG m_Before = 0;
  BOOLEAN m_Stopped = FALSE;    // another interface met: m_End is where
  BOOLEAN m_InAnother = FALSE;  // the descriptors walked now are another interface's
};

// Class-specific Audio Control descriptors: STATUS_UNSUCCESSFUL unless the descriptor covers
// its subtype's fixed fields, counted arrays and control bitmaps.
NTSTATUS Uac1ValidateControlDescriptor(const UsbDescriptorView& View);
// Class-specific Audio Streaming descriptors (AS general, format type I/III with its rates).
NTSTATUS Uac1ValidateStreamDescriptor(const UsbDescriptorView& View);
