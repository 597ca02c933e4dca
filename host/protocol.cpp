#include "host/protocol.h"
#include "host/tick_clock.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace zelray {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Shader entries take their own parameter struct where the host passes a
// block it only knows by its declared layout: the same C call, which the
// function-type check would flag at each of these call sites.
#if defined(__clang__)
#define ZELRAY_CALLS_SHADERS __attribute__((no_sanitize("function")))
#else
#define ZELRAY_CALLS_SHADERS
#endif

Protocol::Protocol(const Scene &scene, bool timing) : scene_(scene), timing_(timing)
{
    // Instances the scene refers to take part in the protocol, in scene order.
    std::vector<bool> used(scene.shaders.size() + scene.tags.size() + 1, false);
    auto mark = [&](miTag t) {
        if (t != 0)
            used[t] = true;
    };
    mark(scene.camera.volume);
    mark(scene.camera.medium);
    for (const auto &o : scene.objects) {
        mark(o.material);
        mark(o.volume);
        mark(o.displace);
    }
    for (miTag t : scene.output_shaders)
        mark(t);
    for (const auto &s : scene.shaders) {
        if (used[s.tag])
            used_.push_back(s.tag);
        else
            report(Level::Warning, "shader '" + s.name + "' is defined but not used\n");
    }
    libraries_ = std::make_unique<Libraries>(scene, used_);
}

void Protocol::begin_frame() { blocks_ = std::make_unique<FrameBlocks>(scene_); }

void Protocol::end_frame() { blocks_.reset(); }

ZELRAY_CALLS_SHADERS miBoolean Protocol::call(std::size_t index, void *result, miState *state, ThreadStats &ts)
{
    const BoundShader &b = libraries_->entries(index);
    ShaderStats &own = ts.shaders[index];
    ++own.calls;
    if (!timing_)
        return b.shade(result, state, blocks_->block(index));
    // In ticks of a clock read in a few nanoseconds: every call is timed,
    // and the reads are a small part of even the shortest calls.
    const std::int64_t outer_children = ts.child_ticks;
    ts.child_ticks = 0;
    const std::int64_t t0 = TickClock::now();
    const miBoolean ok = b.shade(result, state, blocks_->block(index));
    // A thread moved to another core may read its counter a little behind.
    const std::int64_t spent = std::max<std::int64_t>(0, TickClock::now() - t0);
    own.ticks += std::max<std::int64_t>(0, spent - ts.child_ticks);
    ts.child_ticks = outer_children + spent;
    return ok;
}

ZELRAY_CALLS_SHADERS void Protocol::run_inits(miState &proto)
{
    // One group per declared shader, in the order of its first instance.
    std::vector<std::vector<miTag>> groups;
    for (miTag t : used_) {
        const ShaderInstance *s = scene_.shader(t);
        if (s->builtin)
            continue;
        bool placed = false;
        for (auto &g : groups)
            if (scene_.shader(g.front())->use == s->use) {
                g.push_back(t);
                placed = true;
            }
        if (!placed)
            groups.push_back({t});
    }
    for (const auto &g : groups) {
        const BoundShader &b = libraries_->entries(scene_.tags[g.front() - 1].index);
        if (b.init == nullptr)
            continue;
        miState st = proto;
        miBoolean request = miFALSE;
        b.init(&st, nullptr, &request);
        if (!request)
            continue;
        for (miTag t : g) {
            miState si = proto;
            miBoolean again = miFALSE;
            b.init(&si, blocks_->block(scene_.tags[t - 1].index), &again);
        }
    }
}

ZELRAY_CALLS_SHADERS void Protocol::run_outputs(miImg_image &image, ThreadStats &ts)
{
    for (miTag t : scene_.output_shaders) {
        const std::size_t index = scene_.tags[t - 1].index;
        const BoundShader &b = libraries_->entries(index);
        miOutstate out{image.width, image.height, &image};
        ++ts.shaders[index].calls;
        const auto s0 = Clock::now();
        b.output(&out, blocks_->block(index));
        ts.shaders[index].seconds += std::chrono::duration<double>(Clock::now() - s0).count();
    }
}

ZELRAY_CALLS_SHADERS void Protocol::run_exits(miState &proto)
{
    std::vector<std::string> done;
    for (miTag t : used_) {
        const ShaderInstance *s = scene_.shader(t);
        if (s->builtin || std::find(done.begin(), done.end(), s->use) != done.end())
            continue;
        done.push_back(s->use);
        const BoundShader &b = libraries_->entries(scene_.tags[t - 1].index);
        if (b.exit == nullptr)
            continue;
        for (miTag u : used_)
            if (scene_.shader(u)->use == s->use) {
                miState si = proto;
                b.exit(&si, blocks_->block(scene_.tags[u - 1].index));
            }
        miState st = proto;
        b.exit(&st, nullptr);
    }
}

}  // namespace zelray
