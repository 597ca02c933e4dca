/*
 * Implements the zel-lwc command, which prints facts about a density file, generates a cumulus
 * cloud or converts an OpenVDB grid. The command line is parsed into local variables first, and
 * then the one chosen subcommand runs. Both writing subcommands turn their output options into a
 * list of frame and name pairs and write one file per pair. Exceptions thrown while a subcommand
 * runs end in a single handler that supplies the exit status.
 */
#include <CLI/CLI.hpp>

#include "host/frames.h"

#include <iomanip>

#include "tools/cli.h"
#include "tools/cli_parse.h"
#include "tools/cumulus.h"
#include "tools/lwc_format.h"
#include "tools/vdb_import.h"

namespace zel::tools {

namespace {

// The -o and --frames texts as typed; they are interpreted only in output_names, after parsing.
struct Outputs {
    std::string pattern;
    std::string frames;
};

// Pairs -o with --frames: a numbered name needs a range, a range needs a numbered name.
std::vector<std::pair<int, std::string>> output_names(const Outputs &o, CLI::App *cmd)
{
    const zel::FramePattern pattern = as_mistake([&] { return zel::FramePattern(o.pattern); });
    std::vector<std::pair<int, std::string>> names;
    // Tests whether the option was given, not whether its text is empty. For storm.%04d.lwc with
    // --frames 1-3 the result is three pairs, one for each of frames 1, 2 and 3.
    if (cmd->count("--frames")) {
        if (!pattern.numbered())
            throw ToolError("-o " + o.pattern +
                            ": --frames needs a frame number field in the name, such as storm.%04d.lwc");
        for (int f : as_mistake([&] { return zel::parse_frame_list(o.frames, "--frames"); }))
            names.emplace_back(f, pattern.name(f));
    } else {
        if (pattern.numbered())
            throw ToolError("-o " + o.pattern + ": a numbered name needs --frames, such as --frames 1-24");
        // A single output gets frame number 0, which the cumulus generator then receives as its
        // frame.
        names.emplace_back(0, pattern.name());
    }
    return names;
}

// Shows both the range stored in the header and the extremes actually decoded, which can be
// narrower when the end codes do not occur. The shader resolution swaps the last two axes, because
// file axis 2 is up and is listed as res_y.
void print_info(const std::string &path, std::ostream &out)
{
    const LwcFile file = read_lwc(path);
    const LwcStats s = decoded_stats(file);
    out << path << "\n"
        << "  dimensions    " << file.nx << " x " << file.ny << " x " << file.nz << " (axis 2 up)\n"
        << "  cloud shader  res_x " << file.nx << ", res_y " << file.nz << ", res_z " << file.ny << " or larger\n"
        << "  value range   " << file.lwc_min << " to " << file.lwc_max << " (codes -32768 to 32767)\n"
        << "  decoded       min " << s.min << ", max " << s.max << ", mean " << s.mean << " g/m^3\n"
        << "  non-zero      " << std::fixed << std::setprecision(2) << 100.0 * s.nonzero_fraction << " % of "
        << file.codes.size() << " samples\n";
    out.unsetf(std::ios::floatfield);
    if (file.trailing_bytes)
        out << "  trailing      " << file.trailing_bytes << " bytes after the samples (ignored)\n";
}

}  // namespace

// The options are bound by reference to the local variables below, so these must stay alive until
// parsing is done.
int run_zel_lwc(const std::vector<std::string> &args, std::ostream &out, std::ostream &err)
{
    CLI::App app{"Cloud density files: inspect, generate, convert.", "zel-lwc"};
    // Exactly one subcommand is required, so one of the three branches further down applies.
    app.require_subcommand(1, 1);

    std::string info_path;
    auto *info = app.add_subcommand("info", "Print a density file's dimensions, range and decoded statistics");
    info->add_option("FILE", info_path, "density file")->required();

    Outputs cu_out;
    // Defaults have to be in place before capture_default_str is called, since that call records
    // the current value for the help text.
    std::vector<int> cu_res{128, 128, 96};
    CumulusParams cu;
    auto *cumulus = app.add_subcommand("cumulus", "Write a procedural cumulus (liquid water in g/m^3, axis 2 up)");
    cumulus
        ->add_option("-o,--output", cu_out.pattern, "output file; with --frames a numbered name like storm.%04d.lwc")
        ->required();
    cumulus->add_option("--res", cu_res, "nodes along file axes 0, 1 and 2 (2 is up)")
        ->expected(3)
        ->capture_default_str();
    cumulus->add_option("--seed", cu.seed, "random seed: the same seed gives the same cloud")
        ->check(CLI::NonNegativeNumber)  // the unsigned parse would wrap "-4" silently
        ->capture_default_str();
    cumulus->add_option("--coverage", cu.coverage, "share of the footprint the cloud spreads over, (0, 1]")
        ->capture_default_str();
    cumulus->add_option("--lwc-max", cu.lwc_max, "liquid water at the densest node, g/m^3")->capture_default_str();
    cumulus
        ->add_option("--frames", cu_out.frames,
                     "frames: N, FIRST-LAST, FIRST-LAST:STEP or a comma list; the billows churn from frame to frame");
    cumulus->add_option("--churn", cu.churn, "how far the billows move per frame, in noise cells")
        ->capture_default_str();

    Outputs vdb_out;
    std::string vdb_in;
    // Starts empty on purpose: with no default, an empty vector after parsing means that --res was
    // not given and the grid is not resampled.
    std::vector<int> vdb_res;
    VdbImportOptions vdb;
    auto *from_vdb = app.add_subcommand("from-vdb", "Convert an OpenVDB float grid to a density file");
    from_vdb->add_option("IN", vdb_in, "OpenVDB file; with --frames it may be numbered like in.%04d.vdb")->required();
    from_vdb
        ->add_option("-o,--output", vdb_out.pattern, "output file; with --frames a numbered name like storm.%04d.lwc")
        ->required();
    from_vdb->add_option("--grid", vdb.grid_name, "name of the float grid to convert")->capture_default_str();
    from_vdb->add_option("--res", vdb_res, "resample to this many nodes along file axes 0, 1, 2 (2 is up)")
        ->expected(3);
    from_vdb->add_option("--multiply", vdb.multiply, "factor that turns the grid's densities into g/m^3")
        ->capture_default_str();
    from_vdb->add_option("--frames", vdb_out.frames, "frames: N, FIRST-LAST, FIRST-LAST:STEP or a comma list");

    // A returned status means there is nothing to run, so it becomes the exit status at once.
    if (const auto status = parse_command_line(app, args, out, err))
        return *status;

    try {
        if (*info) {
            print_info(info_path, out);
        } else if (*cumulus) {
            // Indexing is in range because the vector holds either the three defaults or the three
            // values that expected(3) demands.
            cu.nx = cu_res[0], cu.ny = cu_res[1], cu.nz = cu_res[2];
            // The full name list is built before the first file is written, so a mismatch between
            // -o and --frames leaves no output behind. A failure in a later frame does leave the
            // earlier files in place.
            for (const auto &[frame, name] : output_names(cu_out, cumulus)) {
                // Only the frame number changes between files; the seed and shape settings stay
                // the same.
                cu.frame = frame;
                write_lwc(name, make_cumulus(cu));
                out << "wrote " << name << " (" << cu.nx << " x " << cu.ny << " x " << cu.nz << ")\n";
            }
        } else if (*from_vdb) {
            if (!vdb_res.empty()) {
                vdb.resample = true;
                vdb.nx = vdb_res[0], vdb.ny = vdb_res[1], vdb.nz = vdb_res[2];
            }
            const zel::FramePattern input = as_mistake([&] { return zel::FramePattern(vdb_in); });
            // A numbered input needs a range, but the reverse is allowed: with --frames and a
            // plain input name, the same input is converted once for each output frame.
            const bool sequence = from_vdb->count("--frames") > 0;
            if (input.numbered() && !sequence)
                throw ToolError(vdb_in + ": a numbered input needs --frames");
            for (const auto &[frame, name] : output_names(vdb_out, from_vdb)) {
                const std::string in = input.numbered() ? input.name(frame) : input.name();
                const VdbImport imported = import_vdb(in, vdb);
                write_lwc(name, imported.grid);
                const DensityGrid &g = imported.grid;
                // Printed only after write_lwc has returned, so a "wrote" line stands for a
                // finished write.
                out << "wrote " << name << " (" << g.nx << " x " << g.ny << " x " << g.nz << ") from " << in
                    << "; node spacing " << imported.node_spacing[0] << " x " << imported.node_spacing[1] << " x "
                    << imported.node_spacing[2] << ", centre (" << imported.centre[0] << ", " << imported.centre[1]
                    << ", " << imported.centre[2] << ") in VDB world units\n";
                if (imported.was_level_set)
                    out << "  the level set was converted to a fog volume\n";
                if (imported.clamped_negative)
                    out << "  " << imported.clamped_negative << " negative densities were set to 0\n";
            }
        }
    } catch (const std::exception &e) {
        // Files finished before the exception stay on disk, and their "wrote" lines have already
        // gone to out.
        return report_failure("zel-lwc", e, err);
    }
    return 0;
}

}  // namespace zel::tools
