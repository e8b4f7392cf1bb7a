#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

// Memory the window lends out for pictures to be written straight into, in the order its screen
// keeps pixels (blue, green, red and a spare byte set to 255): a picture written there is shown
// without being copied or converted again on the window's thread.
namespace corvane::platform {

class SharedPictures;

// One lent buffer: width × height pixels of blue, green, red and 255, rows width × 4 bytes
// apart, top row first. Dropped, it goes back to the lender; shown (GuiTextures::put_shared_picture),
// the window keeps it as its latest picture. Written by one thread at a time.
class SharedPicture {
public:
    SharedPicture() = default;
    // For a lender: slot `slot` of `lender`, whose memory stays mapped while the lender lives.
    SharedPicture(std::shared_ptr<SharedPictures> lender, std::size_t slot, std::span<std::uint8_t> bytes,
                  std::uint32_t width, std::uint32_t height);
    SharedPicture(SharedPicture&& other) noexcept;
    SharedPicture& operator=(SharedPicture&& other) noexcept;
    SharedPicture(const SharedPicture&) = delete;
    SharedPicture& operator=(const SharedPicture&) = delete;
    ~SharedPicture();

    std::span<std::uint8_t> bytes() const { return bytes_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    bool empty() const { return lender_ == nullptr; }

    // For the lender: whether it lent this buffer, and which slot it is.
    const SharedPictures* lender() const { return lender_.get(); }
    std::size_t slot() const { return slot_; }
    // For the lender taking the buffer back as shown: lets go of it without giving it back.
    void keep();

private:
    void give_back();

    std::shared_ptr<SharedPictures> lender_;
    std::size_t slot_ = 0;
    std::span<std::uint8_t> bytes_{};
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

// The window's lender of picture memory. Any thread.
class SharedPictures : public std::enable_shared_from_this<SharedPictures> {
public:
    virtual ~SharedPictures() = default;
    // A buffer for a width × height picture; none when none of that size is free (the window
    // makes its buffers at the size of the pictures it is given, and lends only a few at a time),
    // so that the picture goes the usual way.
    virtual std::optional<SharedPicture> take(std::uint32_t width, std::uint32_t height) = 0;

private:
    friend class SharedPicture;
    // A lent buffer came back unshown.
    virtual void give_back(std::size_t slot) = 0;
};

}  // namespace corvane::platform
