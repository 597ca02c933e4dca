/*
 * Implements a command with two subcommands: one prints what a wave-height grid file holds, the
 * other synthesises an ocean surface and writes one grid file per frame. The entry point binds the
 * options straight to the argument structs, parses, then dispatches to the chosen subcommand
 * inside a single try block that turns exceptions into a message and an exit status. For the
 * ocean, checks that span several options come first, then the synthesiser is built once and asked
 * for each frame in turn.
 */
#include <CLI/CLI.hpp>

#include "host/frames.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "framework/constants.h"
#include "tools/cli.h"
#include "tools/cli_parse.h"
#include "tools/ktg_format.h"
#include "tools/ocean_synth.h"

namespace zel::tools {

namespace {

struct HeightStats {
    double min = 0, max = 0, rms = 0;
};

// Takes the rms about the mean, in two passes, so a constant offset of the surface does not count:
// heights 1 and 3 give a mean of 2 and an rms of 1. An empty grid returns zeros, which avoids
// reading through end iterators and dividing by zero.
HeightStats height_stats(const std::vector<float> &h)
{
    HeightStats s;
    if (h.empty())
        return s;
    const auto [lo, hi] = std::minmax_element(h.begin(), h.end());
    s.min = *lo, s.max = *hi;
    double mean = 0, sq = 0;
    for (float v : h)
        mean += v;
    mean /= double(h.size());
    for (float v : h)
        sq += (v - mean) * (v - mean);
    s.rms = std::sqrt(sq / double(h.size()));
    return s;
}

void print_info(const std::string &path, std::ostream &out)
{
    // The file is read before anything is printed, so a read that throws leaves no partial report.
    const KtgGrid g = read_ktg(path);
    const HeightStats h = height_stats(g.samples);
    // The tile size is derived as samples divided by cells per grid unit: 256 samples at 1.28 give
    // 200 grid units. The radius is shown only when the curvature flag is exactly 1; other values
    // print as flat, with the flag beside it.
    out << path << "\n"
        << "  variant       " << variant_name(g.variant) << "\n"
        << "  grid          " << g.nx << " x " << g.ny << " samples\n"
        << "  cell size     " << g.cell_x << " x " << g.cell_y << " grid units\n"
        << "  inverse cell  " << g.inv_cell_x << " x " << g.inv_cell_y << " cells per grid unit (tile "
        << g.nx / g.inv_cell_x << " x " << g.ny / g.inv_cell_y << " grid units)\n"
        << "  offset        " << g.offset_x << ", " << g.offset_y << " grid units\n"
        << "  periodic      " << g.periodic_x << ", " << g.periodic_y << "\n"
        << "  curvature     "
        << (g.curvature == 1 ? "curved, radius " + std::to_string(g.radius) + " grid units" : "flat") << " (flag "
        << g.curvature << ")\n"
        << "  walls         " << g.walls.size() << "\n"
        << "  layers        " << g.layers.size() << "\n"
        << "  heights       " << h.min << " to " << h.max << " grid units, rms " << h.rms << " (4 x rms " << 4 * h.rms
        << ")\n";
    for (std::size_t i = 0; i < g.layers.size(); ++i) {
        const KtgLayer &l = g.layers[i];
        out << "  layer " << i << "       mode " << l.mode << ", " << l.nx << " x " << l.ny << " samples, "
            << (l.wrap ? "wrapping" : "bounded") << (l.rotate ? ", rotated" : "") << "\n";
    }
}

// The option parser writes directly into these fields, and the values they hold beforehand are the
// defaults that the help shows.
struct OceanArgs {
    std::string base;
    std::string frames;
    OceanGrid grid;
    SeaState sea;
    double scale = 1.0;
    bool portable = false;
};

void run_ocean(const OceanArgs &a, CLI::App *cmd, std::ostream &out, std::ostream &err)
{
    // Without this check "storm.ktg" would give names such as storm.ktg.0001.ktg.
    if (a.base.size() > 4 && a.base.compare(a.base.size() - 4, 4, ".ktg") == 0)
        throw ToolError("-o " + a.base + ": give the base name without .ktg; frames are written as BASE.0001.ktg");
    const bool waves_of_fetch = a.sea.spectrum == SpectrumKind::jonswap || a.sea.spectrum == SpectrumKind::tma;
    // Asks whether the option was typed, not what value it has, because the fetch holds a default
    // even when the user gives none.
    if (cmd->count("--fetch") && !waves_of_fetch)
        throw ToolError("--fetch applies to the jonswap and tma spectra only");
    if (a.sea.spectrum == SpectrumKind::tma && !cmd->count("--depth"))
        throw ToolError("--spectrum tma needs --depth, the water depth in metres");
    // Parsed before the synthesiser is built, so a bad list fails early, and as_mistake makes it a
    // ToolError with exit status 2.
    const std::vector<int> frames = as_mistake([&] { return zel::parse_frame_list(a.frames, "--frames"); });

    // FFTW_MEASURE picks among plans by timing them, and plans round differently: the same
    // command would write other bits on another run.
    OceanSynth synth(a.sea, a.grid, FFTW_ESTIMATE);
    // Only a warning: the frames are still written. It appears from a frequency error of 10%
    // upwards, and only when a loop is in force.
    if (synth.loop_frames() && synth.loop_frequency_error() >= 0.1) {
        const double peak_period = 2.0 * ZEL_PI / peak_frequency(a.sea);
        err << "zel-ktg: warning: a " << a.grid.loop_seconds << " s loop shifts the wave frequencies by "
            << std::lround(100 * synth.loop_frequency_error()) << "% and freezes "
            << std::lround(100 * synth.loop_frozen_variance()) << "% of the height variance; the peak period is "
            << std::round(10 * peak_period) / 10 << " s";
        // Rounded up to a tenth of a second so that the advice is never too short: 290 frames at
        // 24 fps last 12.083 s and are reported as 12.1 s.
        if (synth.shortest_good_loop_frames())
            err << ", and a loop of at least " << std::ceil(10 * synth.shortest_good_loop_frames() / a.grid.fps) / 10
                << " s keeps the frequency error under 10%";
        err << "\n";
    }
    KtgGrid g;
    g.nx = g.ny = a.grid.resolution;
    // With a size of 100 m, a scale of 2 and 256 samples, the tile is 200 grid units, a cell is
    // 0.78125 and the inverse cell is 1.28.
    const double tile = a.grid.size * a.scale;  // grid units per tile
    g.cell_x = g.cell_y = tile / a.grid.resolution;
    g.inv_cell_x = g.inv_cell_y = a.grid.resolution / tile;
    // The tile is centred on the sea plane's origin.
    g.offset_x = g.offset_y = tile / 2;
    g.periodic_x = g.periodic_y = 1;
    g.curvature = 0;
    g.radius = 0;
    // One buffer and one header serve all the frames; the loop below replaces only the heights.
    g.samples.resize(std::size_t(g.nx) * g.ny);
    const KtgVariant variant = a.portable ? KtgVariant::portable : KtgVariant::native;
    HeightStats first;
    // Each frame is written before the next is computed, so a failure part-way leaves the earlier
    // frames on disk.
    for (int f : frames) {
        const std::vector<float> &h = synth.frame(f);
        // Scales into the grid's own buffer; h itself stays in metres.
        for (std::size_t i = 0; i < h.size(); ++i)
            g.samples[i] = float(h[i] * a.scale);
        // Measured on the unscaled heights, so first.rms is in metres. The summary multiplies it
        // by the scale where it reports grid units.
        if (f == frames.front())
            first = height_stats(h);
        write_ktg(ktg_frame_name(a.base, f), g, variant);
    }
    out << "wrote " << frames.size() << " " << variant_name(variant) << " frame" << (frames.size() > 1 ? "s " : " ")
        << ktg_frame_name(a.base, frames.front());
    if (frames.size() > 1)
        out << " to " << ktg_frame_name(a.base, frames.back());
    // Four times the rms height is the usual estimate of significant height. Printing it beside
    // the spectrum's figure shows how much of the sea the finite grid captures in the first listed
    // frame.
    out << "\n  " << spectrum_name(a.sea.spectrum) << " sea, wind " << a.sea.wind << " m/s at 10 m ("
        << wind_at_height(a.sea.wind, fully_developed_wind_height) << " at 19.5 m): significant height "
        << spectrum_significant_height(a.sea) << " m from the spectrum, " << 4 * first.rms << " m on the grid\n"
        << "  rms height " << first.rms * a.scale
        << " grid units; times the displacer's scale, the ocean shader's wave_height for this sea\n"
        << "  tile " << a.grid.size << " m = " << tile << " grid units, " << a.grid.resolution << " x "
        << a.grid.resolution << " samples";
    if (synth.loop_frames())
        out << ", repeats every " << synth.loop_frames() << " frames";
    out << "\n";
}

}  // namespace

int run_zel_ktg(const std::vector<std::string> &args, std::ostream &out, std::ostream &err)
{
    CLI::App app{"Wave-height grid files: inspect, generate FFT ocean frames.", "zel-ktg"};
    // Exactly one subcommand is required, so a successful parse leads to one of the two branches
    // below.
    app.require_subcommand(1, 1);

    std::string info_path;
    auto *info = app.add_subcommand("info", "Print a grid file's header, counts and height range");
    info->add_option("FILE", info_path, "wave-height grid file")->required();

    OceanArgs a;
    // Held as text because the option is checked against a list of names; it is turned into the
    // enum after parsing.
    std::string spectrum = "pierson-moskowitz";
    auto *ocean = app.add_subcommand("ocean", "Write per-frame FFT height fields of a wind sea");
    ocean->add_option("-o,--output", a.base, "base name; frames are written as BASE.0001.ktg ...")->required();
    ocean
        ->add_option("--frames", a.frames,
                     "frames: N, FIRST-LAST, FIRST-LAST:STEP or a comma list (frame f shows time f / fps)")
        ->required();
    ocean->add_option("--fps", a.grid.fps, "frames per second")->check(positive_number)->capture_default_str();
    ocean->add_option("--size", a.grid.size, "side of the periodic tile, metres")
        ->check(positive_number)
        ->capture_default_str();
    // The range check cannot express evenness, so an odd value such as 255 passes here and is
    // refused after parsing.
    ocean->add_option("--res", a.grid.resolution, "samples per side (even, 4 to 8192)")
        ->check(CLI::Range(4, 8192))
        ->capture_default_str();
    ocean
        ->add_option("--wind", a.sea.wind,
                     "wind speed 10 m above the sea, m/s (the fetch law's height; converted to 19.5 m for the "
                     "fully developed sea)")
        ->check(CLI::Range(0.5, 60.0))
        ->capture_default_str();
    ocean
        ->add_option("--direction", a.sea.direction_deg,
                     "direction the wind blows towards, degrees from world +X towards world -Z")
        ->check(CLI::Range(-3600.0, 3600.0))
        ->capture_default_str();
    // These names must match the keys of the kinds map below. A name accepted here but absent
    // there would make at() throw, and the run would end with status 1 instead of 2.
    ocean->add_option("--spectrum", spectrum, "wave spectrum")
        ->check(CLI::IsMember({"phillips", "pierson-moskowitz", "jonswap", "tma"}))
        ->capture_default_str();
    // No default is captured for the help, so the description states it in words.
    ocean->add_option("--depth", a.sea.depth, "water depth, metres (default: deep water)")->check(positive_number);
    ocean->add_option("--fetch", a.sea.fetch_km, "fetch for jonswap and tma, km")
        ->check(positive_number)
        ->capture_default_str();
    ocean
        ->add_option("--alignment", a.sea.alignment,
                     "exponent of the directional spreading |cos|^A (0: all directions)")
        ->check(CLI::Range(0.0, 64.0))
        ->capture_default_str();
    ocean->add_option("--damping", a.sea.damping, "0 keeps waves running against the wind, 1 removes them")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    ocean->add_option("--seed", a.grid.seed, "random seed: the same seed gives the same sea at any --res")
        ->check(CLI::NonNegativeNumber)  // the unsigned parse would wrap "-4" silently
        ->capture_default_str();
    ocean
        ->add_option("--loop", a.grid.loop_seconds,
                     "make the animation repeat exactly after this many seconds; frequencies are rounded to whole "
                     "cycles, so a loop of a few peak periods freezes and shifts the waves (a warning names the "
                     "shortest loop that keeps the error under 10%)")
        ->check(positive_number);
    ocean->add_option("--scale", a.scale, "grid units per metre (heights and sizes in the file)")
        ->check(positive_number)
        ->capture_default_str();
    ocean->add_flag("--portable", a.portable, "write the portable (big-endian) variant instead of the native one");

    // A value means that the run ends here, either after the help text or after a bad argument
    // that has already been reported.
    if (const auto status = parse_command_line(app, args, out, err))
        return *status;

    try {
        // A subcommand converts to true when it was given on the command line.
        if (*info) {
            print_info(info_path, out);
        } else if (*ocean) {
            static const std::map<std::string, SpectrumKind> kinds{{"phillips", SpectrumKind::phillips},
                                                                   {"pierson-moskowitz",
                                                                    SpectrumKind::pierson_moskowitz},
                                                                   {"jonswap", SpectrumKind::jonswap},
                                                                   {"tma", SpectrumKind::tma}};
            a.sea.spectrum = kinds.at(spectrum);
            // Thrown as a ToolError inside the try block, so it ends with status 2 like the
            // parser's own refusals.
            if (a.grid.resolution % 2)
                throw ToolError("--res must be even");
            run_ocean(a, ocean, out, err);
        }
    } catch (const std::exception &e) {
        return report_failure("zel-ktg", e, err);
    }
    return 0;
}

}  // namespace zel::tools
