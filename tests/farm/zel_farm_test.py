"""zel-farm without a cluster: the job script it writes, its refusals, the
status it reads from the disk, its split of the frames, and its movies.

    python3 zel_farm_test.py ZELRAY ZEL-FARM SCENE
"""

import os
import runpy
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

ZELRAY, FARM, SCENE = sys.argv[1:4]
del sys.argv[1:4]


def farm_functions():
    return runpy.run_path(FARM, run_name="zel_farm")


class FarmCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zel-farm-test.")
        self.addCleanup(shutil.rmtree, self.dir)

    def farm(self, *args, env=None):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("SLURM_")}
        full_env.update(env or {})
        return subprocess.run([sys.executable, FARM, "--dir", os.path.join(self.dir, "farm"), "--zelray", ZELRAY, *args],
                              capture_output=True, text=True, env=full_env, cwd=self.dir)

    def render(self, frames, *outputs):
        command = [ZELRAY, SCENE, "--quiet", "--res", "40x24", "--frames", frames]
        for o in outputs:
            command += ["-o", o]
        subprocess.run(command, check=True, capture_output=True)


class JobScript(FarmCase):
    def test_the_script_asks_for_the_array_and_logs_per_task_and_quotes_every_name(self):
        odd = os.path.join(self.dir, "a b", "it's $(touch pwned) `x`.%04d.png")
        r = self.farm("submit", SCENE, "--frames", "1-12:2", "--tasks", "3", "--cpus-per-task", "4", "--time", "1-02:00:00",
                      "--partition", "render", "--name", "shot_010", "-o", odd, "--dry-run", "--", "--spp", "16")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "#!/bin/bash")
        directives = [l for l in lines if l.startswith("#SBATCH ")]
        logs = os.path.join(self.dir, "farm", "logs")
        self.assertEqual(directives, [
            "#SBATCH --job-name=shot_010",
            "#SBATCH --array=0-2",
            "#SBATCH --cpus-per-task=4",
            "#SBATCH --time=1-02:00:00",
            "#SBATCH --partition=render",
            f"#SBATCH --output={logs}/shot_010-%A_%a.log",
            "#SBATCH --open-mode=append",
            "#SBATCH --requeue",
        ])
        exec_line = next(l for l in lines if l.startswith("exec "))
        self.assertEqual(shlex.split(exec_line), [
            "exec", os.path.abspath(ZELRAY), os.path.abspath(SCENE), "--resume", "--frames", "1-12:2", "-o", odd,
            "--spp", "16", "--threads", "${SLURM_CPUS_PER_TASK:-4}"])
        self.assertEqual(subprocess.run(["bash", "-n"], input=r.stdout, text=True).returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "farm")), "a dry run writes nothing")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "pwned")))

    def test_more_tasks_than_frames_are_cut_to_one_frame_each(self):
        r = self.farm("submit", SCENE, "--frames", "1-6", "--tasks", "10", "-o", "s.%04d.exr", "--dry-run")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("#SBATCH --array=0-5", r.stdout)
        self.assertIn("6 frames need no more than 6 tasks, not 10", r.stderr)

    def test_without_sbatch_the_submission_fails_and_says_so(self):
        r = subprocess.run([sys.executable, FARM, "--dir", os.path.join(self.dir, "farm"), "--zelray", ZELRAY,
                            "submit", SCENE, "--tasks", "2", "--frames", "1-2", "-o", "s.%04d.exr"],
                           capture_output=True, text=True, env={"PATH": ""}, cwd=self.dir)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("sbatch not found", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "farm", "jobs")))


class Mistakes(FarmCase):
    def test_mistakes_exit_2_with_one_message(self):
        exr_only = os.path.join(self.dir, "job-record")
        os.makedirs(os.path.join(self.dir, "farm", "jobs"))
        with open(os.path.join(self.dir, "farm", "jobs", "42.json"), "w") as f:
            f.write('{"zelray": "%s", "scene": "%s", "frames": "1-2", "images": ["%s/x.%%04d.exr"], "name": "x", '
                    '"job": "42", "tasks": 1, "logs": "%s"}' % (ZELRAY, SCENE, exr_only, exr_only))
        plain = os.path.join(self.dir, "noimages.toml")
        with open(SCENE) as src, open(plain, "w") as dst:
            dst.write(src.read().split("[output]")[0])
        cases = [
            (["submit", "absent.toml", "--tasks", "2"], "no such scene file"),
            (["submit", SCENE, "--tasks", "2", "--frames", "1-x"], "--frames '1-x'"),
            (["submit", SCENE, "--tasks", "2", "--frames", "1-5,3"], "frame 3 is listed more than once"),
            (["submit", SCENE, "--tasks", "0"], "--tasks must be 1 or more"),
            (["submit", SCENE, "--tasks", "2", "--cpus-per-task", "0"], "--cpus-per-task"),
            (["submit", SCENE, "--tasks", "2", "--time", "soon"], "--time 'soon'"),
            (["submit", SCENE, "--tasks", "2", "--partition", "a;b"], "--partition 'a;b'"),
            (["submit", SCENE, "--tasks", "2", "--name", "../x"], "--name '../x'"),
            (["submit", SCENE, "--tasks", "2", "-o", "x.%s.png"], "only %d, %0Nd"),
            (["submit", SCENE, "--tasks", "2", "--", "--frames", "1"], "--frames: zel-farm sets this zelray option itself"),
            (["submit", SCENE, "--tasks", "2", "--", "--chunk=1/2"], "--chunk=1/2: zel-farm sets"),
            (["submit", plain, "--tasks", "2"], "the scene names no images"),
            (["submit", SCENE], "--tasks"),
            (["status", "77"], "no record of job 77"),
            (["status", "42", "-o", "y.png"], "come from the job's record"),
            (["status", "nothing-here"], "neither a job id nor a scene file"),
            (["status", SCENE, "--", "--spp", "2"], "only submit takes them"),
            (["movie", "42"], "not done yet"),
            (["frobnicate"], "invalid choice"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.farm(*args)
                expected = 1 if message == "not done yet" else 2
                self.assertEqual(r.returncode, expected, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")
        # The record's images are EXR only: once they are there, the movie is refused for want of PNGs.
        self.render("1-2", os.path.join(exr_only, "x.%04d.exr"))
        r = self.farm("movie", "42")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("writes none; add -o NAME.%04d.png", r.stderr)


class StatusAndMovie(FarmCase):
    def test_status_of_a_scene_counts_the_whole_images_on_disk(self):
        png = os.path.join(self.dir, "out", "s.%04d.png")
        exr = os.path.join(self.dir, "out", "s.%04d.exr")
        self.render("1-3", png, exr)
        with open(os.path.join(self.dir, "out", "s.0002.exr"), "r+b") as f:
            f.truncate(100)  # cut short, as a killed writer of another program would leave it
        r = self.farm("status", SCENE, "--frames", "1-4", "-o", png, "-o", exr)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("  done     2\n", r.stdout)
        self.assertIn("  missing  2: 2, 4\n", r.stdout)
        self.render("2,4", png, exr)
        r = self.farm("status", SCENE, "--frames", "1-4", "-o", png, "-o", exr)
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        self.assertIn("  done     4\n", r.stdout)

    @unittest.skipUnless(shutil.which("ffmpeg") and shutil.which("ffprobe"), "ffmpeg is not installed")
    def test_a_movie_holds_every_frame_of_any_list_in_order(self):
        png = os.path.join(self.dir, "out", "s.%04d.png")
        self.render("1,3,5-6", png)
        movie = os.path.join(self.dir, "s.mp4")
        r = self.farm("movie", SCENE, "--frames", "1,3,5-6", "-o", png, "--fps", "12", "--movie", movie)
        self.assertEqual(r.returncode, 0, r.stderr)
        probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=nb_read_frames,width,height,r_frame_rate", "-of", "default=nw=1", movie],
                               capture_output=True, text=True)
        self.assertEqual(probe.stdout.split(), ["width=40", "height=24", "r_frame_rate=12/1", "nb_read_frames=4"])
        self.assertEqual(sorted(os.listdir(self.dir)), ["out", "s.mp4"], "no temporary movie left")
        r = self.farm("movie", SCENE, "--frames", "1-6", "-o", png, "--movie", os.path.join(self.dir, "t.mp4"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("2 of 6 frames are not done yet: 2, 4", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "t.mp4")))


class SlurmStates(unittest.TestCase):
    def test_tasks_not_started_yet_are_read_from_their_shared_line(self):
        # sacct lists the array tasks Slurm has not started on one line; read
        # as no task at all, they were taken for ended and the job for failed.
        fake = tempfile.mkdtemp(prefix="zel-farm-sacct.")
        self.addCleanup(shutil.rmtree, fake)
        cases = [
            ("42_0|FAILED\n42_[1]|PENDING\n", {0: "FAILED", 1: "PENDING"}),
            ("42_[0-2,5%2]|PENDING\n", {0: "PENDING", 1: "PENDING", 2: "PENDING", 5: "PENDING"}),
            ("42_[1-3]|PENDING\n42_2|RUNNING\n42_0|COMPLETED\n",
             {0: "COMPLETED", 1: "PENDING", 2: "RUNNING", 3: "PENDING"}),
            ("42_1|CANCELLED by 0\n421_[0-3]|PENDING\n42_[x]|PENDING\n", {1: "CANCELLED"}),
        ]
        slurm_tasks = farm_functions()["slurm_tasks"]
        sacct = os.path.join(fake, "sacct")
        for out, expected in cases:
            with open(sacct, "w") as f:
                f.write("#!/bin/sh\nprintf '%s' " + shlex.quote(out) + "\n")
            os.chmod(sacct, 0o755)
            with self.subTest(sacct=out), unittest.mock.patch.dict(os.environ, {"PATH": fake + os.pathsep + os.environ["PATH"]}):
                self.assertEqual(slurm_tasks("42"), expected)


class Split(unittest.TestCase):
    def test_status_splits_the_frames_as_zelray_chunks_them(self):
        chunk_owner = farm_functions()["chunk_owner"]
        for count, tasks in [(6, 3), (7, 3), (5, 5), (2, 2), (10, 4), (13, 6), (9, 1)]:
            zelray_owner = []
            for k in range(1, tasks + 1):
                r = subprocess.run([ZELRAY, SCENE, "--list", "--frames", f"1-{count}", "-o", "/nonexistent/x.%04d.png",
                                    "--chunk", f"{k}/{tasks}"], capture_output=True, text=True, check=True)
                zelray_owner += [k - 1] * len(r.stdout.splitlines())
            with self.subTest(count=count, tasks=tasks):
                self.assertEqual(chunk_owner(count, tasks), zelray_owner)


if __name__ == "__main__":
    unittest.main(verbosity=1)
