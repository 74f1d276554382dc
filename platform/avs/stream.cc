// Receiver streams: creation on a device plug, start, stop, destruction, and the receiver that
// hands packets and events to the encoder.
#include <algorithm>

#include "platform/avs/AVS.h"
#include "platform/avs/backend.h"

namespace AVS {

MPEG2Receiver::MPEG2Receiver(MPEG2ReceiverMessageReceivedProc messageProc, void* messageRefCon)
    : messageProc_(messageProc), messageRefCon_(messageRefCon) {}

IOReturn MPEG2Receiver::registerExtendedDataPushCallback(MPEG2ReceiverExtendedDataPushProc handler,
                                                         void* refCon) {
  extendedHandler_ = handler;
  extendedRefCon_ = refCon;
  return kIOReturnSuccess;
}

IOReturn MPEG2Receiver::deliver(UInt32 count, UInt32** packets, UInt32 isochHeader,
                                UInt32 cipHeader0, UInt32 cipHeader1, UInt32 fireWireTimeStamp) {
  if (!extendedHandler_) return kIOReturnSuccess;
  return extendedHandler_(count, packets, extendedRefCon_, isochHeader, cipHeader0, cipHeader1,
                          fireWireTimeStamp);
}

void MPEG2Receiver::message(UInt32 type, UInt32 param1, UInt32 param2) {
  if (messageProc_) messageProc_(type, param1, param2, messageRefCon_);
}

AVCDeviceStream::AVCDeviceStream(MPEG2ReceiverMessageReceivedProc messageProc, void* messageRefCon)
    : pMPEGReceiver(&receiver_), receiver_(messageProc, messageRefCon) {}

AVCDeviceStream::~AVCDeviceStream() {
  // The backend stream goes first: its destruction ends every call into the receiver.
  backend_.reset();
}

std::unique_ptr<AVCDeviceStream>* AVCDevice::findStream(AVCDeviceStream* stream) {
  auto it = std::find_if(streams_.begin(), streams_.end(),
                         [stream](const auto& owned) { return owned.get() == stream; });
  return it == streams_.end() ? nullptr : &*it;
}

AVCDeviceStream* AVCDevice::CreateMPEGReceiverForDevicePlug(
    UInt8 plugNumber, DataPushProc /*dataPushProc*/, void* /*dataPushRefCon*/,
    MPEG2ReceiverMessageReceivedProc messageProc, void* messageRefCon, StringLogger* /*logger*/,
    UInt32 cyclesPerSegment, UInt32 numSegments) {
  // The plain data callback and loggers are not supported (only null is passed).
  if (!opened_) return nullptr;
  auto stream = std::make_unique<AVCDeviceStream>(messageProc, messageRefCon);
  stream->backend_ =
      backend_->createStream(plugNumber, stream->receiver_, cyclesPerSegment, numSegments);
  if (!stream->backend_) return nullptr;
  streams_.push_back(std::move(stream));
  return streams_.back().get();
}

IOReturn AVCDevice::StartAVCDeviceStream(AVCDeviceStream* stream) {
  if (!findStream(stream)) return kIOReturnBadArgument;
  if (!opened_) return kIOReturnNotOpen;
  if (!stream->running_) {
    stream->backend_->start();
    stream->running_ = true;
  }
  return kIOReturnSuccess;
}

IOReturn AVCDevice::StopAVCDeviceStream(AVCDeviceStream* stream) {
  if (!findStream(stream)) return kIOReturnBadArgument;
  if (stream->running_) {
    stream->backend_->stop();
    stream->running_ = false;
  }
  return kIOReturnSuccess;
}

IOReturn AVCDevice::DestroyAVCDeviceStream(AVCDeviceStream* stream) {
  auto* owned = findStream(stream);
  if (!owned) return kIOReturnBadArgument;
  StopAVCDeviceStream(stream);
  std::unique_ptr<AVCDeviceStream> doomed = std::move(*owned);
  streams_.erase(streams_.begin() + (owned - streams_.data()));
  doomed.reset();
  return kIOReturnSuccess;
}

}  // namespace AVS
