#include "corvane/platform/encoder_transform.hpp"

namespace corvane::platform {

namespace {

// Linux's graphics devices hold their pictures in the process's memory: handing one over is
// keeping a reference to it.
class DeviceHolder final : public EncoderDeviceManager {
public:
    Status reset_device(std::shared_ptr<GraphicsDevice> device) override {
        if (!device) return fail("no device to hand over");
        device_ = std::move(device);
        return {};
    }
    std::shared_ptr<GraphicsDevice> device() const override { return device_; }

private:
    std::shared_ptr<GraphicsDevice> device_;
};

}  // namespace

Result<std::shared_ptr<EncoderDeviceManager>> create_encoder_device_manager() {
    return std::make_shared<DeviceHolder>();
}

}  // namespace corvane::platform
