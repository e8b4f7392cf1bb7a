/*
 * Holds one lent slot and its pixel bytes, and hands the slot back when the object is destroyed or
 * assigned over, unless keep() has dropped the claim first. A non-null lender_ is what marks the
 * slot as still owed, so after a move or keep() the destructor does nothing.
 */
#include "corvane/platform/shared_pictures.hpp"

#include <utility>

namespace corvane::platform {

SharedPicture::SharedPicture(std::shared_ptr<SharedPictures> lender, std::size_t slot, std::span<std::uint8_t> bytes,
                             std::uint32_t width, std::uint32_t height)
    : lender_(std::move(lender)), slot_(slot), bytes_(bytes), width_(width), height_(height) {}

SharedPicture::SharedPicture(SharedPicture&& other) noexcept
    : lender_(std::move(other.lender_)),
      slot_(other.slot_),
      bytes_(std::exchange(other.bytes_, {})),
      width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)) {}

SharedPicture& SharedPicture::operator=(SharedPicture&& other) noexcept {
    if (this != &other) {
        // The slot held so far goes back before slot_ is overwritten; otherwise its number would
        // be lost.
        give_back();
        lender_ = std::move(other.lender_);
        slot_ = other.slot_;
        bytes_ = std::exchange(other.bytes_, {});
        width_ = std::exchange(other.width_, 0);
        height_ = std::exchange(other.height_, 0);
    }
    return *this;
}

SharedPicture::~SharedPicture() { give_back(); }

void SharedPicture::keep() {
    lender_.reset();
    bytes_ = {};
    width_ = 0;
    height_ = 0;
}

void SharedPicture::give_back() {
    if (!lender_) return;
    lender_->give_back(slot_);
    // With the lender cleared, a later call returns early and the slot is not given back twice.
    keep();
}

}  // namespace corvane::platform
