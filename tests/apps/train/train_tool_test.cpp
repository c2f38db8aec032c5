// elm-train as a process: the model it writes, its report, ignored labels,
// repeated runs, the bundled scene, and refusals that leave no file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "model.hpp"
#include "process.hpp"
#include "readers.hpp"
#include "same_model.hpp"
#include "scenes.hpp"
#include "scratch.hpp"

namespace {

const std::string kTool = ELM_TOOLS_DIR "/elm-train";
// The tests run with a scratch directory as the current one, so ELM_DATA_DIR must be an absolute
// path.
const std::string kSalinas = ELM_DATA_DIR "/salinasA/SalinasA_corrected.mat";
const std::string kSalinasGt = ELM_DATA_DIR "/salinasA/SalinasA_gt.mat";

// The outcome holds the exit status and both output streams, and the tests stream err into their
// assertions so that a failure shows the tool's own message.
ProcessOutcome train(const std::vector<std::string> &args) { return run_program(kTool, args); }

using tool::files_in;

TEST(ElmTrain, WritesAModelAndAReport) {
  ScratchDir dir(false);
  fixture::write_stripes(dir);
  const ProcessOutcome o = train({"image.npy", "gt.npy", "--model", "m.npz", "--seed", "5",
                                  "--neurons", "20", "--per-class", "10", "--report", "r.json"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The whole listing is compared, so a temporary file left behind fails the test as surely as a
  // missing report.
  EXPECT_EQ(files_in(dir.path()),
            (std::set<std::string>{"image.npy", "gt.npy", "m.npz", "r.json"}));
  const elm::Model m = elm::load_npz("m.npz");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(m.classes, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(m.seed, 5u);
  EXPECT_EQ(m.neurons(), 20u);
  // Three classes at 10 pixels each.
  EXPECT_EQ(m.training_pixels.size(), 30u);
  EXPECT_EQ(m.scene_rows, 12u);
  EXPECT_EQ(m.scene_cols, 12u);
  const auto report = nlohmann::json::parse(read_all("r.json"));
  EXPECT_EQ(report["seed"], 5);
  // JSON object keys are text, so the classes appear as "1", "2" and "3" with the counts as
  // numbers.
  EXPECT_EQ(report["training_samples_per_class"],
            (nlohmann::json{{"1", 10}, {"2", 10}, {"3", 10}}));
  // No --ridge was given, so the report must hold the value that was chosen, not the word auto.
  EXPECT_TRUE(report["ridge"].is_number());
  EXPECT_TRUE(report["times"]["read_seconds"].is_number());
  EXPECT_TRUE(report["times"]["training_seconds"].is_number());
  EXPECT_NE(o.out.find("seed 5"), std::string::npos) << o.out;
}

TEST(ElmTrain, AClassTableNamesAndColoursTheModelsClasses) {
  ScratchDir dir(false);
  fixture::write_stripes(dir);
  // The table is uneven on purpose: class 2 has no row, class 3 has no colour, and its name holds
  // a comma and so needs the quotes.
  write_all(dir.file("classes.csv"), "value,name,colour\n1,Corn,#ff0000\n3,\"Woods, old\"\n");
  const ProcessOutcome o = train({"image.npy", "gt.npy", "--model", "m.npz", "--neurons", "10",
                                  "--classes", "classes.csv", "--report", "r.json"});
  ASSERT_EQ(o.status, 0) << o.err;
  const elm::Model m = elm::load_npz("m.npz");
  // A class without a name or colour has no entry at all, rather than an empty one: class 2 is in
  // neither map, and class 3 is missing from the colours.
  EXPECT_EQ(m.class_names, (std::map<std::int64_t, std::string>{{1, "Corn"}, {3, "Woods, old"}}));
  EXPECT_EQ(m.class_colours, (std::map<std::int64_t, std::string>{{1, "#ff0000"}}));
  const auto report = nlohmann::json::parse(read_all("r.json"));
  EXPECT_EQ(report["class_names"], (nlohmann::json{{"1", "Corn"}, {"3", "Woods, old"}}));
}

// -t beyond the cores: training goes on with the cores, and the warning is
// said once although the tool executes itself again.
TEST(ElmTrain, ThreadsBeyondTheCoresWarnOnce) {
  ScratchDir dir(false);
  fixture::write_stripes(dir);
  const ProcessOutcome o = train({"image.npy", "gt.npy", "--model", "m.npz", "--neurons", "20",
                                  "-t", "1024", "--report", "r.json"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string warning = "elm-train: warning: 1024 threads asked for";
  const std::size_t at = o.err.find(warning);
  // This must be an ASSERT: if the warning were missing, at would be npos, and at + 1 would wrap
  // to 0 and search the whole text again.
  ASSERT_NE(at, std::string::npos) << o.err;
  // Searching from one past the first hit finds only a second warning.
  EXPECT_EQ(o.err.find(warning, at + 1), std::string::npos) << o.err;
  // The report must give the threads really used, not the 1024 asked for.
  EXPECT_LT(nlohmann::json::parse(read_all("r.json"))["parameters"]["threads"].get<int>(), 1024);
}

TEST(ElmTrain, IgnoredLabelsAreUnlabelledAndShortClassesAreReported) {
  ScratchDir dir(false);
  fixture::write_stripes(dir);
  // Class 3 holds 44 pixels (the stripe of columns 8 to 11, rows 1 to 11).
  const ProcessOutcome o = train({"image.npy", "gt.npy", "--model", "m.npz", "--neurons", "20",
                                  "--ignore-label", "2", "--per-class", "40", "--seed", "1"});
  ASSERT_EQ(o.status, 0) << o.err;
  const elm::Model m = elm::load_npz("m.npz");
  EXPECT_EQ(m.classes, (std::vector<std::int64_t>{1, 3}));
  // Two classes are left at 40 pixels each, and 40 is still within class 3's 44.
  EXPECT_EQ(m.training_pixels.size(), 80u);
  // --per-class is a ceiling: class 3 gives its 44 pixels when 50 are asked for, and the run
  // succeeds with a note. A --samples quota above the class is refused instead, as the case
  // QuotaAboveClass below shows.
  const ProcessOutcome capped =
      train({"image.npy", "gt.npy", "--model", "m.npz", "--neurons", "20", "--per-class", "50"});
  ASSERT_EQ(capped.status, 0) << capped.err;
  EXPECT_NE(capped.out.find("all it has"), std::string::npos) << capped.out;
}

TEST(ElmTrain, RunsUseConsecutiveSeedsAndSuffixedFiles) {
  ScratchDir dir(false);
  fixture::write_stripes(dir);
  // Run k takes the seed 41 + k - 1, so the three runs use 41, 42 and 43.
  ASSERT_EQ(train({"image.npy", "gt.npy", "--model", "m.npz", "--neurons", "20", "--runs", "3",
                   "--seed", "41", "--threads", "1"})
                .status,
            0);
  // A single run with the seed of the second, to show that a run inside a series does not depend
  // on the runs before it.
  ASSERT_EQ(train({"image.npy", "gt.npy", "--model", "one.npz", "--neurons", "20", "--seed", "42",
                   "--threads", "1"})
                .status,
            0);
  // With several runs only the suffixed files are written; there is no plain m.npz.
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"image.npy", "gt.npy", "m.run1.npz",
                                                         "m.run2.npz", "m.run3.npz", "one.npz"}));
  const elm::Model second = elm::load_npz("m.run2.npz");
  EXPECT_EQ(second.seed, 42u);
  EXPECT_EQ(elm::load_npz("m.run3.npz").seed, 43u);
  expect_same_network(second, elm::load_npz("one.npz"));
}

TEST(ElmTrain, AModelOfTheBundledSceneReproducesFromItsSeed) {
  ScratchDir dir(false);
  // No seed is given, so the tool picks one. The test then reads it back from the model, which is
  // what a user who wants to repeat a run would have to do.
  const std::vector<std::string> args = {kSalinas, kSalinasGt,  "--model",
                                         "a.npz",  "--threads", "1"};
  const ProcessOutcome first = train(args);
  ASSERT_EQ(first.status, 0) << first.err;
  const elm::Model a = elm::load_npz("a.npz");
  // The order of this list matters: further down, index 3 is overwritten as the model's file name
  // and index 5 as the number of threads.
  std::vector<std::string> again = {kSalinas,    kSalinasGt, "--model", "b.npz",
                                    "--threads", "1",        "--seed",  std::to_string(a.seed)};
  ASSERT_EQ(train(again).status, 0);
  const elm::Model b = elm::load_npz("b.npz");
  expect_same_network(a, b);
  // The scene's labels have gaps, and the model keeps the label values themselves, in ascending
  // order, rather than positions 0 to 5.
  EXPECT_EQ(a.classes, (std::vector<std::int64_t>{1, 10, 11, 12, 13, 14}));
  // The default features: the spectrum and its Gaussian means.
  EXPECT_EQ(a.scene_bands(), 204u);
  // Each of the 204 bands is there twice, once as read and once as its Gaussian mean, which makes
  // 408 features.
  EXPECT_EQ(a.bands, 408u);
  // Half of each class, the classes' pixels of the bundled scene.
  EXPECT_EQ(a.training_pixels.size(), 195u + 671 + 308 + 762 + 337 + 399);

  // Four BLAS threads may round otherwise, but give the same classes.
  again[5] = "4";
  // Another name, so that the one-thread model in b.npz is not overwritten.
  again[3] = "c.npz";
  ASSERT_EQ(train(again).status, 0);
  const elm::Model c = elm::load_npz("c.npz");
  // The weights are drawn from the seed and must be identical; only the values solved for may
  // differ by rounding, so the predictions are compared below instead.
  EXPECT_EQ(c.input_weights, a.input_weights);
  elm::raster::Raster scene = elm::raster::read_raster(kSalinas, "");
  // The library calls take one row of band values per pixel, pixels in row order, so a sample sits
  // at (row * width + column) * bands + band. The cast makes the product size_t before it can
  // outgrow 32 bits.
  std::vector<double> X(scene.pixels() * scene.bands);
  for (std::uint32_t r = 0; r < scene.height; ++r)
    for (std::uint32_t col = 0; col < scene.width; ++col)
      for (std::uint32_t band = 0; band < scene.bands; ++band)
        X[(static_cast<std::size_t>(r) * scene.width + col) * scene.bands + band] =
            scene.at(r, col, band);
  // A model trained on features cannot take raw spectra: its 408 inputs are formed here from the
  // 204 bands. The width and height are needed because a Gaussian mean draws on neighbouring
  // pixels. Model c was trained with the same recipe, so one X serves both.
  X = elm::form_features(a.features, X.data(), scene.width, scene.height);
  std::vector<std::int64_t> by_a(scene.pixels()), by_c(scene.pixels());
  elm::predict(a, X.data(), scene.pixels(), by_a.data());
  elm::predict(c, X.data(), scene.pixels(), by_c.data());
  EXPECT_EQ(by_a, by_c);
}

// Jobs over shares of the rows with --fraction 1, reduced, give the model of
// one run over the whole scene: the same network (from the seed alone, as
// elm::fit draws it), the same training pixels, outputs within 1e-7.
TEST(ElmTrain, PartialJobsReduceToTheWholeRun) {
  ScratchDir dir(false);
  fixture::write_stripes(dir);
  // --fraction 1 makes every labelled pixel a training pixel, so the choice of pixels cannot
  // depend on how the rows are shared out. The fixed ridge spares the jobs a choice that would
  // need all the samples.
  const std::vector<std::string> common = {"--neurons", "20",      "--seed",    "7",
                                           "--fraction", "1",      "--threads", "1",
                                           "--scaling",  "global", "--spatial", "none",
                                           "--ridge",    "1e-8"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), common.begin(), common.end());
    return train(args);
  };
  ASSERT_EQ(with({"image.npy", "gt.npy", "--model", "whole.npz"}).status, 0);
  // The shares are half open: 0:5 is rows 0 to 4, and 5:12 below is rows 5 to 11. Together they
  // hold each row once, as the reduction requires.
  const ProcessOutcome a = with({"image.npy", "gt.npy", "--partial", "a.npz", "--rows", "0:5"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_NE(a.out.find("partial sums of"), std::string::npos) << a.out;
  ASSERT_EQ(with({"image.npy", "gt.npy", "--partial", "b.npz", "--rows", "5:12"}).status, 0);
  // Only the ridge is repeated here. The seed, the neurons and the scaling travel inside the
  // partial files, and the ridge enters when the summed system is solved.
  const ProcessOutcome r =
      train({"--reduce", "a.npz", "b.npz", "--model", "m.npz", "--ridge", "1e-8"});
  ASSERT_EQ(r.status, 0) << r.err;
  const elm::Model whole = elm::load_npz("whole.npz"), m = elm::load_npz("m.npz");
  EXPECT_EQ(m.input_weights, whole.input_weights);
  // The offsets match exactly although neither job was given --range, so each job has to scale by
  // the range of the whole image and not by that of its own rows.
  EXPECT_EQ(m.scale_offset, whole.scale_offset);
  // The partial files number pixels within the whole scene, so the reduced list equals the single
  // run's, order included.
  EXPECT_EQ(m.training_pixels, whole.training_pixels);
  elm::raster::Raster scene = elm::raster::read_raster("image.npy", "");
  // With --spatial none the models take the raw bands, so no feature step is needed before
  // decision_function.
  std::vector<double> X(scene.pixels() * scene.bands);
  for (std::uint32_t row = 0; row < scene.height; ++row)
    for (std::uint32_t col = 0; col < scene.width; ++col)
      for (std::uint32_t band = 0; band < scene.bands; ++band)
        X[(static_cast<std::size_t>(row) * scene.width + col) * scene.bands + band] =
            scene.at(row, col, band);
  // One output per class: 144 pixels times 3 gives 432 values.
  std::vector<double> yw(scene.pixels() * 3), ym(yw.size());
  elm::decision_function(whole, X.data(), scene.pixels(), yw.data());
  elm::decision_function(m, X.data(), scene.pixels(), ym.data());
  // The sums are added in another order than in the single run, so the last digits may differ.
  for (std::size_t i = 0; i < yw.size(); ++i) ASSERT_NEAR(yw[i], ym[i], 1e-7) << i;

  // The network of the seed is the one elm::fit (and the Python estimator)
  // draws from the seed alone.
  elm::TrainOptions t;
  // Neurons, seed, scaling and draw must repeat the options of the runs above, and the number of
  // bands too, since it sets the shape of the weight matrix.
  t.neurons = 20;
  t.seed = 7;
  t.scaling = elm::Scaling::Global;
  t.weight_draw = elm::WeightDraw::Plugin;  // global scaling's draw in elm-train
  // Two samples of two classes are enough for a fit. Their values are unlike the scene's on
  // purpose, to show that the weights do not depend on the data; the single 1 gives them a range
  // of 0 to 1.
  const std::vector<std::int64_t> labels = {1, 2};
  std::vector<double> Xd(2 * scene.bands, 0.0);
  Xd[0] = 1;
  EXPECT_EQ(elm::fit(Xd.data(), labels.data(), 2, scene.bands, t).input_weights,
            whole.input_weights);

  // Partials of another seed, or overlapping shares, are refused.
  ASSERT_EQ(train({"image.npy", "gt.npy", "--partial", "c.npz", "--rows", "5:12", "--seed", "8",
                   "--neurons", "20", "--fraction", "1", "--scaling", "global", "--spatial",
                   "none", "--ridge", "1e-8"})
                .status,
            0);
  // c.npz covers the same rows as b.npz and differs in the seed alone, so the seed is what the
  // message must name, with both values and both files.
  const ProcessOutcome seed = train({"--reduce", "a.npz", "c.npz", "--model", "n.npz"});
  EXPECT_EQ(seed.status, 1);
  EXPECT_NE(seed.err.find("c.npz: cannot be added to a.npz: seed 8 against 7"), std::string::npos)
      << seed.err;
  // Adding a file to itself would count rows 0 to 4 twice.
  const ProcessOutcome overlap = train({"--reduce", "a.npz", "a.npz", "--model", "n.npz"});
  EXPECT_EQ(overlap.status, 1);
  EXPECT_NE(overlap.err.find("the shares overlap"), std::string::npos) << overlap.err;
  EXPECT_FALSE(std::filesystem::exists("n.npz"));
  // A model and partial sums are both .npz files, so the tool must tell them apart by content.
  const ProcessOutcome model = train({"--reduce", "whole.npz", "--model", "n.npz"});
  EXPECT_NE(model.err.find("is a model file, not partial sums"), std::string::npos) << model.err;
}

// A job given --rows and --range reads only its rows (a .npy memory-mapped,
// a GDAL raster window by window; a MATLAB file is read whole) and writes
// the partial sums the whole read gives, bit for bit.
TEST(ElmTrain, PartialJobReadsItsRowsOnly) {
  ScratchDir dir(false);
  fixture::write_stripes(dir);
  // Both copies hold doubles, like the values compared below; a narrower type would round the
  // samples and rule out equality bit for bit.
  fixture::write_gdal(dir.file("image.tif"), fixture::stripe_scene(), "GTiff", GDT_Float64);
  fixture::write_mat<double>(dir.file("image.mat"), {{"image", fixture::stripe_scene()}},
                             MAT_FT_MAT5, MAT_COMPRESSION_NONE, MAT_C_DOUBLE, MAT_T_DOUBLE);
  // The list starts with the ground truth because the image is put in front of it for each run.
  // --range supplies the global scaling, which would otherwise need the whole image. The fraction
  // of 0.5 also tests that the same pixels are drawn whichever way the rows are read.
  const std::vector<std::string> common = {"gt.npy",  "--rows",  "5:11", "--range",  "0:700",
                                           "--seed",  "3",       "--neurons", "15",
                                           "--fraction", "0.5",  "--threads", "1",
                                           "--scaling", "global", "--spatial", "none"};
  std::map<std::string, elm::PartialSums> parts;
  // Declared as std::string, so that the literals can be joined to the suffix with +.
  for (const std::string image : {"image.npy", "image.tif", "image.mat"}) {
    std::vector<std::string> args = {image};
    args.insert(args.end(), common.begin(), common.end());
    args.insert(args.end(), {"--partial", image + ".part.npz"});
    const ProcessOutcome o = train(args);
    ASSERT_EQ(o.status, 0) << image << ": " << o.err;
    // Compares two truths: the note must appear for the .npy and the GeoTIFF and must be absent
    // for the MATLAB file.
    EXPECT_EQ(o.out.find("rows 5 to 10 read only") != std::string::npos, image != "image.mat")
        << image << ": " << o.out;
    parts.emplace(image, elm::load_partial(image + ".part.npz"));
  }
  // The MATLAB run is the reference because it reads the whole image.
  const elm::PartialSums &whole = parts.at("image.mat");
  // No folds were asked for, so there is one set of sums; folds[0] may be used only after this
  // check.
  ASSERT_EQ(whole.folds.size(), 1u);
  // Guards against a hollow pass, in which every run found no samples and empty sums compared
  // equal.
  EXPECT_GT(whole.folds[0].samples, 0);
  for (const std::string image : {"image.npy", "image.tif"}) {
    const elm::PartialSums &p = parts.at(image);
    ASSERT_EQ(p.folds.size(), 1u) << image;
    // Exact comparison of floating-point sums holds only if the samples are added in the same
    // order, so a change to the order of accumulation in one reader would show up here.
    EXPECT_EQ(p.folds[0].G, whole.folds[0].G) << image;
    EXPECT_EQ(p.folds[0].B, whole.folds[0].B) << image;
    EXPECT_EQ(p.folds[0].target_squares, whole.folds[0].target_squares) << image;
    EXPECT_EQ(p.folds[0].samples, whole.folds[0].samples) << image;
    EXPECT_EQ(p.network.training_pixels, whole.network.training_pixels) << image;
    EXPECT_EQ(p.network.classes, whole.network.classes) << image;
    EXPECT_EQ(p.network.input_weights, whole.network.input_weights) << image;
    EXPECT_EQ(p.network.scale_offset, whole.network.scale_offset) << image;
    EXPECT_EQ(p.network.scale_factor, whole.network.scale_factor) << image;
    // The scene's full height is recorded although only six rows were read, because pixel numbers
    // refer to the whole scene.
    EXPECT_EQ(p.network.scene_rows, 12u) << image;
  }
  // The training pixels are the scene's, in rows 5 to 10.
  for (const std::int64_t p : whole.network.training_pixels) {
    // A pixel's number is row * 12 + column, so rows 5 to 10 give 60 to 131.
    EXPECT_GE(p, 5 * 12);
    EXPECT_LT(p, 11 * 12);
  }
}

// Band scaling over jobs: each job's --statistics pass over its rows, merged
// by --scaling-from, scales its partial sums as one run over the whole scene
// scales its model.
TEST(ElmTrain, StatisticsPassesScaleBandJobsAsTheWholeRun) {
  ScratchDir dir(false);
  fixture::write_stripes(dir);
  // Band scaling needs statistics of all the training pixels, which no single job sees, hence the
  // separate pass before the partial sums.
  const std::vector<std::string> common = {"--neurons", "20", "--seed", "3", "--fraction", "1",
                                           "--threads", "1", "--scaling", "band",
                                           "--spatial", "none"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), common.begin(), common.end());
    return train(args);
  };
  ASSERT_EQ(with({"image.npy", "gt.npy", "--model", "whole.npz"}).status, 0);
  // Each job's statistics cover its own rows only, 0 to 3 here and 4 to 11 in b.json.
  const ProcessOutcome sa = with({"image.npy", "gt.npy", "--statistics", "a.json", "--rows", "0:4"});
  ASSERT_EQ(sa.status, 0) << sa.err;
  EXPECT_NE(sa.out.find("statistics of"), std::string::npos) << sa.out;
  ASSERT_EQ(with({"image.npy", "gt.npy", "--statistics", "b.json", "--rows", "4:12"}).status, 0);
  for (const char *rows : {"0:4", "4:12"}) {
    // The file is named by the first character of the share: "0:4" writes p0.npz and "4:12" writes
    // p4.npz. Both jobs read both statistics files, because their sums can be added only if they
    // were scaled alike.
    const ProcessOutcome job = with({"image.npy", "gt.npy", "--partial", std::string("p") + rows[0] + ".npz",
                                     "--rows", rows, "--scaling-from", "a.json", "b.json"});
    ASSERT_EQ(job.status, 0) << job.err;
  }
  ASSERT_EQ(train({"--reduce", "p0.npz", "p4.npz", "--model", "m.npz"}).status, 0);
  const elm::Model whole = elm::load_npz("whole.npz"), m = elm::load_npz("m.npz");
  // Must hold before the loop, which indexes both models by the length of the first.
  ASSERT_EQ(m.scale_offset.size(), whole.scale_offset.size());
  for (std::size_t b = 0; b < m.scale_offset.size(); ++b) {
    // Statistics merged from two passes may round differently from one pass, so a relative error
    // of 1e-12 is allowed. The weights and training pixels below do not go through this merge and
    // must be equal.
    EXPECT_NEAR(m.scale_offset[b], whole.scale_offset[b], 1e-12 * std::abs(whole.scale_offset[b]));
    EXPECT_NEAR(m.scale_factor[b], whole.scale_factor[b], 1e-12 * std::abs(whole.scale_factor[b]));
  }
  EXPECT_EQ(m.input_weights, whole.input_weights);
  EXPECT_EQ(m.training_pixels, whole.training_pixels);
  // The common options ask for band scaling, and a job without the merged statistics would scale
  // by its own rows. That can be told from the options alone, so the status is 2.
  const ProcessOutcome without = with({"image.npy", "gt.npy", "--partial", "q.npz"});
  EXPECT_EQ(without.status, 2);
  EXPECT_NE(without.err.find("band scaling needs --scaling-from"), std::string::npos);
  // Valid JSON without the expected contents: the file has to be read before it can be refused, so
  // the status is 1.
  write_all(dir.file("bad.json"), "{}");
  const ProcessOutcome bad = with({"image.npy", "gt.npy", "--partial", "q.npz", "--scaling-from", "bad.json"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("bad.json: not the statistics of elm-train --statistics"), std::string::npos)
      << bad.err;
}

// The recipe of spectral-spatial features, the block split and the weight
// draw go into the model and the report.
TEST(ElmTrain, RecordsFeaturesSplitAndWeights) {
  ScratchDir dir(false);
  fixture::write_stripes(dir);
  const ProcessOutcome o =
      train({"image.npy", "gt.npy", "--model", "m.npz", "--neurons", "20", "--seed", "2",
             "--scaling", "band", "--spatial", "gauss:1", "--pca", "2", "--split", "blocks:4",
             "--weights", "normal", "--weight-scale", "2", "--multiclass", "ovo", "--report",
             "r.json"});
  ASSERT_EQ(o.status, 0) << o.err;
  const elm::Model m = elm::load_npz("m.npz");
  // The recipe is stored with the model so that whoever applies it can form the same features from
  // raw spectra.
  EXPECT_EQ(m.features.spatial_text(), "gauss:1");
  EXPECT_EQ(m.features.components(), 2u);
  // Two principal components, each with its own value and its Gaussian mean, make four features.
  EXPECT_EQ(m.bands, 4u);
  EXPECT_EQ(m.split_blocks, 4u);
  EXPECT_EQ(m.weight_draw, elm::WeightDraw::Normal);
  EXPECT_EQ(m.weight_scale, 2.0);
  EXPECT_EQ(m.multiclass, elm::Multiclass::OneVsOne);
  // Whole 4 x 4 blocks: a labelled pixel of a block is trained on when
  // any labelled pixel of its block is.
  const elm::raster::Raster gt = elm::raster::read_raster("gt.npy", "");
  // A set, because the loop below looks up up to 16 pixels for each training pixel.
  std::set<std::int64_t> drawn(m.training_pixels.begin(), m.training_pixels.end());
  for (std::int64_t p : m.training_pixels) {
    // Integer division finds the block's first row and column. Pixel 77 is row 6, column 5: 6 / 4
    // * 4 = 4 and 5 / 4 * 4 = 4, so its block covers rows and columns 4 to 7.
    const std::int64_t r0 = p / gt.width / 4 * 4, c0 = p % gt.width / 4 * 4;
    // The limits cut a block off at the scene's edge; 12 is a multiple of 4, so every block is
    // whole here. Unlabelled pixels, such as those of row 0, are passed over because they cannot
    // be drawn.
    for (std::int64_t r = r0; r < std::min<std::int64_t>(r0 + 4, gt.height); ++r)
      for (std::int64_t c = c0; c < std::min<std::int64_t>(c0 + 4, gt.width); ++c)
        EXPECT_TRUE(gt.samples[r * gt.width + c] == 0 || drawn.count(r * gt.width + c));
  }
  const auto report = nlohmann::json::parse(read_all("r.json"));
  // The report gives the options as they were asked for, while the model's fields above hold them
  // as parsed values.
  EXPECT_EQ(report["parameters"]["split"]["blocks"], 4);
  EXPECT_EQ(report["parameters"]["spatial"], "gauss:1");
  EXPECT_EQ(report["parameters"]["weights"]["draw"], "normal");
  EXPECT_EQ(report["parameters"]["multiclass"], "ovo");
  EXPECT_NE(o.out.find("features: 4 per pixel"), std::string::npos) << o.out;
  // Spectra only with global scaling: the plug-in's draw, no recipe.
  ASSERT_EQ(train({"image.npy", "gt.npy", "--model", "s.npz", "--neurons", "20", "--spatial",
                   "none", "--scaling", "global"})
                .status,
            0);
  const elm::Model spectra = elm::load_npz("s.npz");
  // Without spatial features or components the recipe changes nothing, so the model takes the six
  // bands of the scene as they are.
  EXPECT_TRUE(spectra.features.identity());
  EXPECT_EQ(spectra.weight_draw, elm::WeightDraw::Plugin);
  EXPECT_EQ(spectra.bands, 6u);
}

struct RefusalCase {
  // Used as the test's name, so it must be unique and made of letters, digits and underscores.
  const char *name;
  std::vector<std::string> args;
  // 2 when the command line alone shows the problem, 1 when it takes the files' contents or the
  // file system to find it.
  int status;
  // A part of standard error, not the whole of it, except where a case spells out the line ends
  // too.
  const char *message;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, ExitsWithItsStatusAndLeavesNoFile) {
  ScratchDir dir(false);
  // Every case gets all the inputs written below, whichever it names, so the directory listing
  // starts out the same for each.
  fixture::write_stripes(dir);
  fixture::write_npy<std::uint8_t>(dir.file("small_gt.npy"), fixture::stripe_truth(6, 6), "|u1",
                                   false);
  fixture::Cube nan_scene = fixture::stripe_scene();
  // The old function is copied into the capture before it is replaced, so inner is the plain
  // scene. The NaN sits at band index 2, which the tool's message calls band 3 because it counts
  // bands from 1 and rows and columns from 0.
  nan_scene.value = [inner = nan_scene.value](std::uint32_t r, std::uint32_t c, std::uint32_t b) {
    return r == 5 && c == 5 && b == 2 ? NAN : inner(r, c, b);
  };
  fixture::write_npy<double>(dir.file("nan.npy"), nan_scene, "<f8", false);
  fixture::Cube flat = fixture::stripe_scene();
  // Every pixel has the same spectrum, 10 to 15, so all rows of the hidden layer are equal and the
  // matrix has rank 1. That is what the chain solver cannot factor.
  flat.value = [](std::uint32_t, std::uint32_t, std::uint32_t b) { return 10.0 + b; };
  fixture::write_npy<double>(dir.file("flat.npy"), flat, "<f8", false);
  write_all(dir.file("bad_classes.csv"), "1,Corn\n9,Rice\n");
  fixture::Cube one_class = fixture::stripe_truth();
  // Row 0 stays unlabelled and the rest is class 3, which leaves a classifier nothing to tell
  // apart.
  one_class.value = [](std::uint32_t r, std::uint32_t, std::uint32_t) { return r == 0 ? 0.0 : 3.0; };
  fixture::write_npy<std::uint8_t>(dir.file("one_class_gt.npy"), one_class, "|u1", false);
  fixture::Cube big_label = fixture::stripe_truth();
  // 2147483653 is 2^31 + 5, just past the largest signed 32-bit label. The file is written as
  // doubles because a byte could not hold it, and the message must quote the number in full rather
  // than rounded.
  big_label.value = [](std::uint32_t r, std::uint32_t c, std::uint32_t) {
    return r == 3 && c == 4 ? 2147483653.0 : static_cast<double>(fixture::stripe_label(r, c, 12));
  };
  fixture::write_npy<double>(dir.file("big_label_gt.npy"), big_label, "<f8", false);
  // Taken after the last input is written and before the tool runs, so any difference later is the
  // tool's doing.
  const auto before = files_in(dir.path());
  const ProcessOutcome o = train(GetParam().args);
  EXPECT_EQ(o.status, GetParam().status) << o.err;
  EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
  // Compares the names in the directory: neither a model nor a partly written temporary file may
  // remain.
  EXPECT_EQ(files_in(dir.path()), before);
}

// A new case should break one rule only, so that the message tested is the one that must come
// first. fields.gpkg and none.npy are never written: the first case is refused with 2 before the
// file is opened, the second with 1 on opening it. In QuotaAboveClass, "3;500" asks for 3 pixels
// of class 1 and 500 of class 2.
INSTANTIATE_TEST_SUITE_P(
    ElmTrain, Refusal,
    ::testing::ValuesIn(std::vector<RefusalCase>{
        {"NoModel", {"image.npy", "gt.npy"}, 2, "--model is required"},
        {"UnknownOption",
         {"image.npy", "gt.npy", "--model", "m.npz", "--bogus"},
         2,
         "elm-train: The following argument was not expected: --bogus\nTry 'elm-train --help'.\n"},
        {"NotNpz", {"image.npy", "gt.npy", "--model", "m.bin"}, 2, "name it FILE.npz"},
        {"NoScene", {"--model", "m.npz"}, 2, "IMAGE and GROUND_TRUTH are required"},
        {"PartialAndModel",
         {"image.npy", "gt.npy", "--model", "m.npz", "--partial", "p.npz"},
         2,
         "--partial and --model"},
        {"PartialRuns",
         {"image.npy", "gt.npy", "--partial", "p.npz", "--runs", "2"},
         2,
         "--partial: one run only"},
        {"PartialChain",
         {"image.npy", "gt.npy", "--partial", "p.npz", "--solver", "chain"},
         2,
         "--partial: partial sums are for --solver cholesky only"},
        {"BadRows",
         {"image.npy", "gt.npy", "--model", "m.npz", "--rows", "5:5"},
         2,
         "--rows 5:5: FIRST:LAST expected"},
        {"RowsPastTheScene",
         {"image.npy", "gt.npy", "--model", "m.npz", "--rows", "12:14"},
         1,
         "--rows 12:14: gt.npy has 12 rows"},
        {"RangeWithBandScaling",
         {"image.npy", "gt.npy", "--model", "m.npz", "--range", "0:1", "--scaling", "band"},
         2,
         "--range: for --scaling global only"},
        {"BadRange",
         {"image.npy", "gt.npy", "--model", "m.npz", "--range", "1:0"},
         2,
         "--range 1:0: MIN:MAX expected"},
        {"FoldsWithoutAuto",
         {"image.npy", "gt.npy", "--model", "m.npz", "--ridge", "1e-8", "--folds", "3"},
         2,
         "--folds: for --ridge auto"},
        {"ReduceWithAScene",
         {"image.npy", "gt.npy", "--reduce", "p.npz", "--model", "m.npz"},
         2,
         "--reduce takes partial sums only"},
        {"NegativeSeed",
         {"image.npy", "gt.npy", "--model", "m.npz", "--seed", "-1"},
         2,
         "--seed -1: a whole number from 0 to 18446744073709551615 expected"},
        {"SeedPast64Bits",
         {"image.npy", "gt.npy", "--model", "m.npz", "--seed", "18446744073709551616"},
         2,
         "--seed 18446744073709551616: a whole number"},
        {"BadSolver",
         {"image.npy", "gt.npy", "--model", "m.npz", "--solver", "svd"},
         2,
         "--solver svd: chain or cholesky expected"},
        {"BadRidge",
         {"image.npy", "gt.npy", "--model", "m.npz", "--ridge", "-1"},
         2,
         "--ridge -1: a number >= 0 or auto expected"},
        {"BadActivation",
         {"image.npy", "gt.npy", "--model", "m.npz", "--activation", "relu"},
         2,
         "--activation relu"},
        {"TwoProtocols",
         {"image.npy", "gt.npy", "--model", "m.npz", "--per-class", "3", "--fraction", "0.5"},
         2,
         "excludes"},
        {"ZeroFraction",
         {"image.npy", "gt.npy", "--model", "m.npz", "--fraction", "0"},
         2,
         "--fraction"},
        {"BadSamples",
         {"image.npy", "gt.npy", "--model", "m.npz", "--samples", "3;x"},
         2,
         "'x' is not a whole number"},
        {"QuotaAboveClass",
         {"image.npy", "gt.npy", "--model", "m.npz", "--samples", "3;500"},
         1,
         "the sampling asks for 500 pixels of class 2, which has"},
        {"ChainOnIdenticalPixels",  // the model layer's problem, the tool's flags
         {"flat.npy", "gt.npy", "--model", "m.npz", "--solver", "chain", "-n", "50"},
         1,
         "cannot be factored (its rank is below the smaller of neurons and training pixels); use "
         "--solver cholesky, or fewer --neurons"},
        {"NonFiniteTrainingPixel",
         {"nan.npy", "gt.npy", "--model", "m.npz", "--fraction", "1"},
         1,
         "the training pixel at row 5, column 5 (from 0) holds nan in band 3; set its label to 0"},
        {"EvenMean",
         {"image.npy", "gt.npy", "--model", "m.npz", "--spatial", "mean:4"},
         2,
         "--spatial mean:4: the size K of mean:K is an odd whole number"},
        {"BadSplit",
         {"image.npy", "gt.npy", "--model", "m.npz", "--split", "blocks:0"},
         2,
         "--split blocks:0: pixels or blocks:SIZE"},
        {"ScaledWeightsWithChain",
         {"image.npy", "gt.npy", "--model", "m.npz", "--solver", "chain", "--weights", "uniform"},
         2,
         "the chain solver takes the plug-in's draw only"},
        {"UnknownMulticlass",
         {"image.npy", "gt.npy", "--model", "m.npz", "--multiclass", "ova"},
         2,
         "--multiclass ova: ovr or ovo expected"},
        {"OneVsOneWithChain",
         {"image.npy", "gt.npy", "--model", "m.npz", "--multiclass", "ovo", "--solver", "chain"},
         2,
         "--multiclass ovo takes the cholesky solver"},
        {"OneVsOneWithFolds",
         {"image.npy", "gt.npy", "--model", "m.npz", "--multiclass", "ovo", "--folds", "3"},
         2,
         "--folds is for one-vs-rest"},
        {"OneVsOneByPolygonLeaveOneOut",
         {"image.npy", "--training-vector", "fields.gpkg", "--class-field", "class", "--model",
          "m.npz", "--multiclass", "ovo", "--split", "by-polygon"},
         2,
         "each pair's ridge would be chosen by leave-one-out of pixels"},
        {"OneVsOneStreamed",
         {"image.npy", "gt.npy", "--model", "m.npz", "--multiclass", "ovo", "--stream",
          "--spatial", "none", "--ridge", "1e-6"},
         2,
         "--stream: --multiclass ovo needs the whole hidden layer"},
        {"TooManyComponents",
         {"image.npy", "gt.npy", "--model", "m.npz", "--pca", "9"},
         1,
         "--pca 9: the number of principal components must be 1 to the bands (6)"},
        {"EmptySeed",
         {"image.npy", "gt.npy", "--model", "m.npz", "--seed", ""},
         2,
         "--seed: an empty value"},
        {"OneClass",
         {"image.npy", "one_class_gt.npy", "--model", "m.npz"},
         1,
         "one_class_gt.npy: only class 3 is labelled; a classifier needs at least 2 classes"},
        {"LabelQuotedExactly",
         {"image.npy", "big_label_gt.npy", "--model", "m.npz"},
         1,
         "is 2147483653: above 2147483647; labels must be whole numbers, 0 for unlabelled "
         "(--ignore-label 2147483653 makes"},
        {"RidgeTooLarge",
         {"image.npy", "gt.npy", "--model", "m.npz", "--ridge", "1e308"},
         1,
         "the ridge is too large for these samples; use a smaller one"},
        {"MissingImage", {"none.npy", "gt.npy", "--model", "m.npz"}, 1, "none.npy: cannot open"},
        {"SizeMismatch",
         {"image.npy", "small_gt.npy", "--model", "m.npz"},
         1,
         "the ground truth has 6 rows x 6 columns"},
        {"MissingDirectory", {"image.npy", "gt.npy", "--model", "no/m.npz"}, 1, "no/m.npz"},
        {"ReportIsAnInput",
         {"image.npy", "gt.npy", "--model", "m.npz", "--report", "gt.npy"},
         2,
         "writing it would destroy that input"},
        {"ClassTableOfAnotherClass",
         {"image.npy", "gt.npy", "--model", "m.npz", "--classes", "bad_classes.csv"},
         1,
         "bad_classes.csv: line 2: class 9 is not one of the model's classes"},
        {"MissingClassTable",
         {"image.npy", "gt.npy", "--model", "m.npz", "--classes", "none.csv"},
         1,
         "none.csv: cannot open"},
        {"ModelIsReport",
         {"image.npy", "gt.npy", "--model", "m.npz", "--report", "m.npz"},
         2,
         "name the same file"},
    }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ElmTrain, HelpAndVersion) {
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // version itself open.
  EXPECT_EQ(train({"--version"}).out.rfind("elm-train ", 0), 0u);
  // Help that was asked for is a success: status 0, with the text on standard output rather than
  // standard error.
  const ProcessOutcome help = train({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char *option :
       {"--seed", "--samples", "--per-class", "--fraction", "--ignore-label", "--solver", "--ridge",
        "--activation", "--scaling", "--neurons", "--threads", "--report", "--runs"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

}  // namespace
