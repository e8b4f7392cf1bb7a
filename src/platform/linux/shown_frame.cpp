#include "linux/shown_frame.hpp"

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include <imgui.h>

#include "linux/opaque_pictures.hpp"

namespace corvane::platform {
namespace {

// Field by field: the padding inside a structure holds no meaning and may differ.
template <typename T>
void put_field(std::vector<std::uint8_t>& out, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

void put_field(std::vector<std::uint8_t>& out, const ImVec2& value) {
    put_field(out, value.x);
    put_field(out, value.y);
}

void put_field(std::vector<std::uint8_t>& out, const ImVec4& value) {
    put_field(out, value.x);
    put_field(out, value.y);
    put_field(out, value.z);
    put_field(out, value.w);
}

template <typename T>
void put_items(std::vector<std::uint8_t>& out, const ImVector<T>& items) {
    put_field(out, items.Size);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(items.Data);
    out.insert(out.end(), bytes, bytes + sizeof(T) * static_cast<std::size_t>(items.Size));
}

// ImDrawVert is three packed fields (position, texture place, colour) and ImDrawIdx an integer,
// so their arrays hold no padding and go in as they are.
static_assert(sizeof(ImDrawVert) == sizeof(ImVec2) * 2 + sizeof(ImU32));
static_assert(offsetof(ImDrawVert, uv) == sizeof(ImVec2) && offsetof(ImDrawVert, col) == sizeof(ImVec2) * 2);

void put_draw_list(std::vector<std::uint8_t>& out, const ImDrawList& list) {
    put_items(out, list.VtxBuffer);
    put_items(out, list.IdxBuffer);
    put_field(out, list.CmdBuffer.Size);
    for (const ImDrawCmd& command : list.CmdBuffer) {
        put_field(out, command.ClipRect);
        put_field(out, command.TextureId);
        put_field(out, command.VtxOffset);
        put_field(out, command.IdxOffset);
        put_field(out, command.ElemCount);
        put_field(out, command.UserCallback);
        put_field(out, command.UserCallbackData);
    }
}

void put_command(std::vector<std::uint8_t>& out, const ImDrawCmd& command) {
    put_field(out, command.ClipRect);
    put_field(out, command.TextureId);
    put_field(out, command.ElemCount);
    put_field(out, command.UserCallback);
    put_field(out, command.UserCallbackData);
}

// Command by command, each with the vertices it draws, into the part of the frame it shows in.
void put_draw_list_parted(std::vector<std::uint8_t>& shown, std::vector<std::uint8_t>& hidden, const ImDrawList& list,
                          const ImDrawData& frame, const PixelRect& hidden_part) {
    for (const ImDrawCmd& command : list.CmdBuffer) {
        const bool inside = command.UserCallback == nullptr && command.ElemCount > 0 &&
                            lies_within(reach_of(list, command, frame), hidden_part);
        auto& out = inside ? hidden : shown;
        put_command(out, command);
        if (command.UserCallback != nullptr) continue;
        // Room for all of the command's vertices at once: a frame has thousands, and an insert
        // for each field of each was a good part of the window's own time per frame.
        constexpr std::size_t kVertexBytes = sizeof(ImVec2) * 2 + sizeof(ImU32);
        const std::size_t at = out.size();
        out.resize(at + kVertexBytes * command.ElemCount);
        std::uint8_t* next = out.data() + at;
        for (unsigned i = 0; i < command.ElemCount; ++i) {
            const auto index = list.IdxBuffer[static_cast<int>(command.IdxOffset + i)];
            const ImDrawVert& vertex = list.VtxBuffer[static_cast<int>(command.VtxOffset + index)];
            std::memcpy(next, &vertex, kVertexBytes);
            next += kVertexBytes;
        }
    }
    put_field(shown, list.CmdBuffer.Size);
}

}  // namespace

bool ShownFrame::take(const FrameContent& frame) {
    next_.clear();
    hidden_next_.clear();
    put_field(next_, frame.framebuffer);
    put_field(next_, frame.clear_colour);
    put_field(next_, frame.texture_writes);
    put_field(next_, frame.font_builds);
    put_field(next_, frame.picture_writes);
    put_field(next_, frame.picture_aside);
    put_field(next_, frame.hidden.has_value());
    if (frame.hidden) put_field(next_, *frame.hidden);
    const ImDrawData& data = frame.draw_data;
    put_field(next_, data.Valid);
    put_field(next_, data.DisplayPos);
    put_field(next_, data.DisplaySize);
    put_field(next_, data.FramebufferScale);
    put_field(next_, data.CmdListsCount);
    for (int index = 0; index < data.CmdListsCount; ++index) {
        if (frame.hidden) put_draw_list_parted(next_, hidden_next_, *data.CmdLists[index], data, *frame.hidden);
        else put_draw_list(next_, *data.CmdLists[index]);
    }

    const bool differs = !any_ || next_ != shown_;
    hidden_changed_ = differs || hidden_next_ != hidden_shown_;
    any_ = true;
    std::swap(shown_, next_);
    std::swap(hidden_shown_, hidden_next_);
    return differs;
}

}  // namespace corvane::platform
