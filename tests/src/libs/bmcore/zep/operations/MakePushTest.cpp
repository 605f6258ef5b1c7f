/*
 * Runs the package store's make and push operations end to end against the harness's test service,
 * host folder and database, then checks that the uploads, the files on disk and the recorded rows
 * agree. A typical test writes source files, registers the service's answer with serveCreate,
 * starts the operation and waits on its future. The answer has to be registered first, because the
 * operation asks for it while it runs. Later tests break a run with throwing hooks, SQL triggers
 * or a killed child process, and check that files and row are either both changed or both as
 * before.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "OperationsHarness.h"
#include "bmcore/transactional/StepHook.h"
#include "bmcore/zep/model/PackageExceptions.h"
#include "bmcore/zep/model/VariableSource.h"
#include "bmcore/zep/store/PackageStore.h"
#include "support/KillAtEveryStep.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace {

namespace fs = std::filesystem;
namespace zep = bw::bm::zep;
using bw::test::OperationsHarness;
using bw::test::OperationTrace;
using bw::test::patternText;
using bw::test::RevisionFiles;
using bw::test::serveCreate;
using nlohmann::json;

// A request on this path is how createRequested tells that an operation got as far as asking for a
// new revision.
const std::string createRoute = bw::test::kCreateRoute;
// The store resolves these placeholders itself. Both patterns carry the same expression, which
// pairs a source with the destination of the same relative name: ${src}/nested/x goes to
// ${host_dir}/nested/x.
const std::string allHostFiles = "${host_dir}/${expr:**}";
const std::string allSourceFiles = "${src}/${expr:**}";

// A handful of files with the awkward names: nested folders, an empty file, non-ASCII, a "$".
RevisionFiles makeFiles(const std::string& flavour) {
    // The flavour goes into every content but that of the empty file, so makeFiles("one") and
    // makeFiles("made") share their names and differ in four of the five contents.
    return {{"a.txt", flavour + " alpha"},
            {"empty.bin", ""},
            {"nested/deeper/b.txt", flavour + " beta"},
            {"grün/naïve.txt", flavour + " accents"},
            {"price$tag.txt", flavour + " dollar"}};
}

// A pattern text's file name.
std::string plainName(const std::string& text) {
    // Each "$$" becomes one "$" and a lone "$" stays: "price$$tag.txt" gives "price$tag.txt", and
    // "$$$" gives "$$", one from the pair and one from the single sign left over.
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        name += text[i];
        // The first "$" is already copied, so skipping the second is enough. The bound check keeps
        // a trailing "$" from reading past the end.
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '$') ++i;
    }
    return name;
}

// An empty map writes nothing, so a case without blocking files leaves the host folder as the
// harness made it.
void writeFiles(const fs::path& root, const RevisionFiles& files) {
    for (const auto& [name, content] : files) bw::test::writeFile(root / name, content);
}

// Folders are left out, so a source tree counts as emptied even when its bare folders remain after
// a move. The order is whatever the directory iteration yields; callers test only for emptiness or
// key the files by name. A missing root throws.
std::vector<fs::path> regularFilesBelow(const fs::path& root) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) found.push_back(entry.path());
    return found;
}

// What the service received for `revision`, by name below ${host_dir}.
RevisionFiles uploadedFiles(OperationsHarness& h, zep::RevisionFormat format, const std::string& revision,
                            const RevisionFiles& expectedNames) {
    // The two formats reach the service differently: an archive is one upload holding all files,
    // while file references are one upload per file. Both are brought into the same
    // name-to-content form, so one comparison serves either format. With no matching upload the
    // map stays empty and the comparison fails.
    RevisionFiles received;
    const auto requests = h.server().requests();
    if (format == zep::RevisionFormat::archive) {
        for (const auto& request : requests) {
            if (request.path != "/upload/" + revision) continue;
            // The upload is only bytes in memory, so it is written to a folder of its own for tar
            // to unpack.
            const auto folder = bw::test::makeTempDir("received");
            bw::test::writeFile(folder / "content.tar.xz", request.body);
            if (bw::test::runTool({"tar", "-xJf", (folder / "content.tar.xz").string(), "-C", folder.string()}) != 0)
                throw std::runtime_error("the uploaded archive does not unpack");
            // The folder is literally named "${host_dir}": the archive keeps the placeholder
            // unresolved. Starting there also leaves content.tar.xz, which lies one level up, out
            // of the result.
            const auto root = folder / "${host_dir}";
            for (const auto& file : regularFilesBelow(root))
                received[plainName(fs::relative(file, root).string())] = bw::test::readFile(file);
        }
        return received;
    }
    // File uploads carry a number and no name. The number is the file's position in expectedNames,
    // so the first name belongs to /up/m1/0 and the next to /up/m1/1. Callers therefore pass the
    // same map they gave to serveCreate.
    int index = 0;
    for (const auto& [name, content] : expectedNames) {
        const std::string path = "/up/" + revision + "/" + std::to_string(index++);
        // The index has already moved on for this name, so a file that was not uploaded is simply
        // missing from the result and does not shift the names after it.
        for (const auto& request : requests)
            if (request.path == path) received[name] = request.body;
    }
    return received;
}

// The cast is there to reach the server through a const harness; the function itself only reads
// the recorded paths.
bool createRequested(const OperationsHarness& h) {
    for (const auto& request : const_cast<OperationsHarness&>(h).server().requests())
        if (request.path == createRoute) return true;
    return false;
}

// Builds a request that is valid as it stands: every file below `sources` goes to the same
// relative name in the host folder. Refusal tests then change one part of it, so the failure can
// be put down to that part.
zep::Make makeRequest(const fs::path& sources, zep::RevisionFormat format, zep::FileStrategy strategy,
                      zep::InstallPreference preference) {
    zep::Make request;
    request.package_id = "pkg";
    request.requirements = {{"host.id", "H1"}};
    // This binds the "src" that allSourceFiles refers to. host_dir gets no entry here, because the
    // store supplies it.
    request.variables["src"] = zep::StringVariableSource(sources.string());
    request.paths = {{allHostFiles, {allSourceFiles}}};
    request.create_options = {strategy, preference, false, format};
    request.deployment_options.mode = zep::DeploymentMode::direct;
    return request;
}

// A variable that never resolves.
zep::VariableSourceHolder unresolvable() { return zep::GeneratorVariableSource({}, std::nullopt); }

// The full text of an exception and of the exceptions nested in it.
std::string createFailureChain(const std::function<void()>& run) {
    // An exception "outer" that nests "inner" gives "outer | inner | ", so a test can search for a
    // message at whatever depth it was thrown. A run that does not throw gives an empty text, in
    // which no expected message is found.
    std::string text;
    // A std::function and not a plain lambda, because it has to call itself by name for the nested
    // exceptions.
    std::function<void(const std::exception&)> collect = [&](const std::exception& e) {
        text += std::string(e.what()) + " | ";
        try {
            // Does nothing when no exception is nested, which is what ends the recursion. A nested
            // exception of a non-standard type ends it too, without adding text.
            std::rethrow_if_nested(e);
        } catch (const std::exception& inner) {
            collect(inner);
        } catch (...) {}
    };
    try {
        run();
    } catch (const std::exception& e) {
        collect(e);
    }
    return text;
}

// The hooks keep references to the store and the trace, so no create may run on this store once
// the trace is gone.
void traceCreates(zep::PackageStore& store, OperationTrace& trace) {
    store.createBeforeHooks.push_back({"", [&](const zep::OnBeforeCreate::Args&) { trace.add("create:before"); }});
    store.createAfterHooks.push_back(
        {"", [&](const zep::OnAfterCreate::Args& args) {
             // The result is a variant: index 0 is a package installed on this host, index 1 one
             // that exists only on the service.
             if (const auto* installed = std::get_if<0>(&args.result))
                 trace.add("create:after installed " + installed->get().package_revision_id);
             else
                 trace.add("create:after remote " + std::get<1>(args.result).get().package_revision_id);
         }});
    store.registerPreAccessCallback([&](std::set<fs::path>, const zep::Emitter&) { trace.add("pre-access"); });
    store.registerDeploymentCallback([&store, &trace](const zep::InstalledPackageInstance& instance,
                                                      zep::DeploymentActionState state, const zep::Emitter&) {
        // The list is read inside the callback, so "listed" means that the instance was already
        // visible to callers when its deployment was announced.
        const bool listed = store.list().contains(instance.id);
        // The state is written as its enum number; the tests expect 0 after a make and 3 after a
        // push.
        trace.add("deployed " + std::to_string(static_cast<int>(state)) + (listed ? " listed" : " unlisted"));
    });
}

// Collapses only neighbours: a, a, b, a becomes a, b, a. The expected order can then be written
// down without fixing how many times in a row a callback fires.
std::vector<std::string> withoutRepeats(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (out.empty() || out.back() != line) out.push_back(line);
    return out;
}

struct CreateFormatCase {
    // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    zep::RevisionFormat format;
};

const CreateFormatCase createFormats[] = {{"archive", zep::RevisionFormat::archive},
                                          {"file_reference", zep::RevisionFormat::fileReference}};

// The parameter is the upload format, so each test of this suite runs once per entry of
// createFormats and must hold for both ways of uploading.
class MakeAndPush : public ::testing::TestWithParam<CreateFormatCase> {};

// The full successful path of a make: upload, move, row, hooks and deployment, followed by a
// reopened store that has to find the same record.
TEST_P(MakeAndPush, MakeUploadsMovesTheFilesIntoPlaceAndRecordsThem) {
    OperationsHarness h;
    OperationTrace trace;
    traceCreates(h.store(), trace);
    const auto files = makeFiles("made");
    const auto sources = bw::test::makeTempDir("make-sources");
    writeFiles(sources, files);
    serveCreate(h, GetParam().format, "m1", files);

    auto request = makeRequest(sources, GetParam().format, zep::FileStrategy::Move, zep::InstallPreference::Always);
    // The request is moved in and gone afterwards. Waiting on the future brings back the result,
    // or throws what the operation failed with.
    const auto result = h.store()(std::move(request), OperationsHarness::quietListener()).future.get();

    // An assertion and not an expectation, since std::get<0> on the other alternative would throw.
    ASSERT_EQ(result.index(), 0u);
    const auto& instance = std::get<0>(result);
    EXPECT_GT(instance.id, 0);
    EXPECT_EQ(instance.package_revision_id, "m1");
    EXPECT_FALSE(instance.remote_meta.has_value()) << instance.remote_meta->dump();
    // The sources are gone by now, so what was uploaded is compared with the map they were written
    // from.
    EXPECT_EQ(uploadedFiles(h, GetParam().format, "m1", files), files);
    EXPECT_EQ(bw::test::snapshot(h.hostDir()), OperationsHarness::treeOf(files));
    EXPECT_TRUE(regularFilesBelow(sources).empty());  // moved, not copied
    EXPECT_EQ(bw::test::installedRows(h.database()),
              (std::vector<std::pair<std::int64_t, std::string>>{{instance.id, "m1"}}));
    // The manifest callback put the request's template in place.
    EXPECT_EQ(instance.manifest.templ.paths,
              (std::set<zep::PatternValue, zep::PatternLess>{zep::PatternValue(allHostFiles)}));
    EXPECT_TRUE(instance.manifest.templ.variables.contains("src"));
    EXPECT_EQ(instance.manifest.files.size(), files.size());
    // Resolving a pattern through the returned environment shows that host_dir was recorded with
    // the folder the files really went to.
    EXPECT_EQ(instance.environment.resolvePath(zep::PatternSingular("${host_dir}/a.txt")), h.hostDir() / "a.txt");

    // The order matters to hook writers: the before hook runs ahead of any file access, and the
    // after hook already sees an installed instance, before its deployment is announced.
    const std::vector<std::string> expected = {"create:before", "pre-access", "create:after installed m1",
                                               "deployed 0 listed"};
    EXPECT_EQ(withoutRepeats(trace.taken()), expected);
    EXPECT_TRUE(h.leftovers().empty()) << h.leftoversText();

    // The record survives a new start.
    h.reopenStore();
    ASSERT_TRUE(h.store().list().contains(instance.id));
    EXPECT_EQ(h.store().list().at(instance.id).package_revision_id, "m1");
}

// A push without patterns of its own packs the instance's files again under the template it was
// installed with, and turns the existing row into the new revision.
TEST_P(MakeAndPush, PushUploadsTheFilesAsTheyAreNowAndUpdatesTheRow) {
    OperationsHarness h;
    const auto r1Files = makeFiles("one");
    h.publish("r1", r1Files);
    const auto installed =
        h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get();
    // Attached only after the install, so the lines taken below come from the push alone.
    OperationTrace trace;
    traceCreates(h.store(), trace);

    // `now` follows the edit made on disk. The upload must match it and not r1Files, which shows
    // that contents are read at push time.
    auto now = r1Files;
    now["a.txt"] = "edited since install";
    bw::test::writeFile(h.hostDir() / "a.txt", now["a.txt"]);
    const auto treeBefore = bw::test::snapshot(h.hostDir());
    serveCreate(h, GetParam().format, "p1", now);

    // Neither variables nor paths are set, so the store uses those of the installed instance; the
    // unchanged template paths checked below confirm it.
    zep::Push request;
    request.instance_id = installed.id;
    request.create_options = {zep::FileStrategy::Move, zep::InstallPreference::Always, false, GetParam().format};
    const auto result = h.store()(std::move(request), OperationsHarness::quietListener()).future.get();

    ASSERT_EQ(result.index(), 0u);
    const auto& updated = std::get<0>(result);
    EXPECT_EQ(updated.id, installed.id);  // its own files are no conflict
    EXPECT_EQ(updated.package_revision_id, "p1");
    EXPECT_EQ(uploadedFiles(h, GetParam().format, "p1", now), now);
    EXPECT_EQ(bw::test::snapshot(h.hostDir()), treeBefore);  // already in place: nothing moved
    EXPECT_EQ(bw::test::installedRows(h.database()),
              (std::vector<std::pair<std::int64_t, std::string>>{{installed.id, "p1"}}));
    const zep::PatternSingular edited("${host_dir}/a.txt");
    // The manifest has to describe the edited file: another hash than at install, and the size of
    // the new text, 20 bytes for "edited since install".
    EXPECT_NE(updated.manifest.files.at(edited).hash, installed.manifest.files.at(edited).hash);
    EXPECT_EQ(updated.manifest.files.at(edited).size, now["a.txt"].size());
    EXPECT_EQ(updated.manifest.templ.paths, installed.manifest.templ.paths);
    EXPECT_EQ(h.store().list().at(installed.id).package_revision_id, "p1");
    const auto lines = withoutRepeats(trace.taken());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "create:before");
    // Only the first line and the last two are fixed; what is traced between them is left open.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"create:after installed p1", "deployed 3 listed"}));
    EXPECT_TRUE(h.leftovers().empty()) << h.leftoversText();
}

INSTANTIATE_TEST_SUITE_P(Formats, MakeAndPush, ::testing::ValuesIn(createFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// One make and what should come of it. `installed` and `sourcesKept` are separate because a copy
// installs and still keeps its sources.
struct MakeOutcomeCase {
    const char* name;
    zep::FileStrategy strategy;
    zep::InstallPreference preference;
    RevisionFiles hostBefore;  // left in the host folder by someone else
    bool unresolvedVariable;   // one that no pattern uses
    bool installed;            // else only on the service
    bool sourcesKept;
    const char* logged;  // "" for nothing particular
};

// In every case the upload succeeds and the future returns a result: not installing is an outcome
// here, not an error. The cases differ in whether the files end up in the host folder or stay
// where they were.
TEST(MakeOutcome, PreferenceStrategyAndConflictsDecideWhetherTheFilesBecomeAnInstance) {
    // Has the name of one of the made files but other content, so IfNoConflicts has something to
    // refuse for.
    const RevisionFiles blocker = {{"a.txt", "someone else's"}};
    // "nested" is a plain file here, so nested/deeper/b.txt has nowhere to go and the relocation
    // fails while running. Both trees are compared afterwards, so files that had already moved
    // must be back.
    const RevisionFiles folderAsFile = {{"nested", "a plain file where a folder must go"}};
    const MakeOutcomeCase cases[] = {
        {"copy always", zep::FileStrategy::Copy, zep::InstallPreference::Always, {}, false, true, true, ""},
        {"move never", zep::FileStrategy::Move, zep::InstallPreference::Never, {}, false, false, true, ""},
        {"no strategy", zep::FileStrategy::None, zep::InstallPreference::Always, {}, false, false, true, ""},
        {"conflict refused", zep::FileStrategy::Move, zep::InstallPreference::IfNoConflicts, blocker, false, false,
         true, ""},
        {"no conflict", zep::FileStrategy::Move, zep::InstallPreference::IfNoConflicts, {}, false, true, false, ""},
        {"incomplete environment",
         zep::FileStrategy::Move,
         zep::InstallPreference::Always,
         {},
         true,
         false,
         true,
         "Cannot install package using incomplete environment."},
        {"relocation fails", zep::FileStrategy::Move, zep::InstallPreference::Always, folderAsFile, false, false, true,
         "Uncaught exception thrown while relocating files."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh harness for each case, so rows and files of one case cannot decide the next.
        OperationsHarness h;
        bw::test::LogCapture log;
        const auto files = makeFiles("made");
        const auto sources = bw::test::makeTempDir("make-sources");
        writeFiles(sources, files);
        writeFiles(h.hostDir(), c.hostBefore);
        // Taken after the blocking files are written, since those too must survive a refused or
        // failed install.
        const auto hostBefore = bw::test::treeWithModes(h.hostDir());
        const auto sourcesBefore = bw::test::treeWithModes(sources);
        serveCreate(h, zep::RevisionFormat::archive, "m1", files);

        auto request = makeRequest(sources, zep::RevisionFormat::archive, c.strategy, c.preference);
        // No pattern uses this variable, yet it alone makes the environment incomplete and keeps
        // the package from being installed.
        if (c.unresolvedVariable) request.variables["unused"] = unresolvable();
        const auto result = h.store()(std::move(request), OperationsHarness::quietListener()).future.get();

        EXPECT_EQ(uploadedFiles(h, zep::RevisionFormat::archive, "m1", files), files);
        if (c.installed) {
            ASSERT_EQ(result.index(), 0u);
            EXPECT_EQ(bw::test::installedRows(h.database()).size(), 1u);
            EXPECT_EQ(bw::test::snapshot(h.hostDir()), OperationsHarness::treeOf(files));
        } else {
            ASSERT_EQ(result.index(), 1u);
            // The caller still learns which revision was created, though nothing was recorded on
            // this host.
            EXPECT_EQ(std::get<1>(result), (zep::RemotePackageInstance{"pkg", "m1"}));
            EXPECT_TRUE(bw::test::installedRows(h.database()).empty());
            EXPECT_TRUE(h.store().list().empty());
            EXPECT_EQ(bw::test::treeWithModes(h.hostDir()), hostBefore);
        }
        if (c.sourcesKept)
            EXPECT_EQ(bw::test::treeWithModes(sources), sourcesBefore);
        else
            EXPECT_TRUE(regularFilesBelow(sources).empty());
        // Looks at the first character: an empty text starts with its terminator, which is false,
        // so such a case checks no log line.
        if (*c.logged) EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_TRUE(h.leftovers().empty()) << h.leftoversText();
    }
}

struct MakeRefusalCase {
    const char* name;
    // Null stands for a valid request that is refused by a throwing before hook.
    std::function<void(zep::Make&, const fs::path& sources)> change;
    const char* expected;
};

// Each case fails before the create request, so no revision is left behind on the service, and
// sources, host folder and list stay as they were.
TEST(MakeRefusal, BadRequestsFailBeforeAnyRevisionIsCreated) {
    const MakeRefusalCase cases[] = {
        {"no paths", [](zep::Make& r, const fs::path&) { r.paths.clear(); },
         "Invalid revision, files cannot be empty."},
        {"two sources for one plain destination",
         [](zep::Make& r, const fs::path&) {
             // The destination has no expression to tell the sources apart, so a.txt and b.txt
             // would both land on one.txt.
             r.paths = {{"${host_dir}/one.txt", {"${src}/a.txt", "${src}/b.txt"}}};
         },
         "Path patterns invalid format."},
        {"source and destination expressions differ",
         [](zep::Make& r, const fs::path&) {
             // The source matches by "*.txt" and the destination by "**"; a pair is accepted only
             // when the expressions agree.
             r.paths = {{allHostFiles, {"${src}/${expr:*.txt}"}}};
         },
         "Path patterns invalid format."},
        {"missing source variables name the first",
         [](zep::Make& r, const fs::path&) {
             // "b" is set first and used by the pattern listed first, yet the message names "a":
             // the choice follows neither the order of setting nor that of listing.
             r.variables["b"] = unresolvable();
             r.variables["a"] = unresolvable();
             r.paths = {{allHostFiles, {"${b}/${expr:**}"}}, {"${host_dir}/x/${expr:**}", {"${a}/${expr:**}"}}};
         },
         "Cannot create installation environment due to missing variable - a"},
        {"nothing matches",
         [](zep::Make& r, const fs::path& sources) {
             // A source folder that does not exist is reported like one without matches, not as a
             // file system error.
             r.variables["src"] = zep::StringVariableSource((sources / "absent").string());
         },
         "Package contains no files."},
        {"refusing before hook", nullptr, "refused while the host runs"},
        {"unknown format",
         [](zep::Make& r, const fs::path&) { r.create_options.revision_format = static_cast<zep::RevisionFormat>(7); },
         "Cannot create adaptor - unknown revision format."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OperationsHarness h;
        const auto sources = bw::test::makeTempDir("make-sources");
        writeFiles(sources, makeFiles("made"));
        const auto sourcesBefore = bw::test::treeWithModes(sources);
        // The service could answer a create, so a failure comes from the request or the hook and
        // not from a missing answer.
        serveCreate(h, zep::RevisionFormat::archive, "m1", makeFiles("made"));
        if (!c.change)
            h.store().createBeforeHooks.push_back({"", [](const zep::OnBeforeCreate::Args&) {
                                                       throw std::runtime_error("refused while the host runs");
                                                   }});
        auto request =
            makeRequest(sources, zep::RevisionFormat::archive, zep::FileStrategy::Move, zep::InstallPreference::Always);
        if (c.change) c.change(request, sources);
        // The call stands outside the failure check on purpose: problems have to arrive through
        // the future, and a throw from the call itself would fail the test.
        auto handle = h.store()(std::move(request), OperationsHarness::quietListener());
        const auto failure = createFailureChain([&] { handle.future.get(); });
        EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
        EXPECT_FALSE(createRequested(h));
        EXPECT_EQ(bw::test::treeWithModes(sources), sourcesBefore);
        EXPECT_TRUE(bw::test::snapshot(h.hostDir()).empty());
        EXPECT_TRUE(h.store().list().empty());
    }
}

// Makes a package out of files that an installed instance already owns. The error carries that
// instance's id, so a caller can tell whose files they are.
TEST(MakeRefusal, FilesOfAnotherInstanceAreAnOwnershipConflictNamingIt) {
    OperationsHarness h;
    h.publish("r1", makeFiles("one"));
    const auto installed =
        h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get();
    serveCreate(h, zep::RevisionFormat::archive, "m1", makeFiles("one"));

    auto request =
        makeRequest(h.hostDir(), zep::RevisionFormat::archive, zep::FileStrategy::Move, zep::InstallPreference::Always);
    // "src" is the host folder here, so a.txt would move to copy/a.txt. That destination is free,
    // so the conflict comes from who owns the sources.
    request.paths = {{"${src}/copy/${expr:**}", {allSourceFiles}}};
    auto handle = h.store()(std::move(request), OperationsHarness::quietListener());
    try {
        handle.future.get();
        // Without this line a make that wrongly succeeds would pass unnoticed, since the checks in
        // the handler would never run.
        ADD_FAILURE() << "the make went through";
    } catch (const zep::OwnershipConflictException& e) {
        EXPECT_STREQ(e.what(), "Package cannot be created due to files being owned by another package.");
        EXPECT_EQ(e.ownerId(), installed.id);
    }
    EXPECT_FALSE(createRequested(h));
    EXPECT_EQ(bw::test::installedRows(h.database()).size(), 1u);
}

// Once the revision exists on the service, a later failure has to say which one it was, since the
// caller gets no result to read it from.
TEST(CreateAfterUpload, AFailureAfterTheUploadNamesTheCreatedRevisionAndKeepsTheRecord) {
    OperationsHarness h;
    // The hook stays registered for the whole test, so it breaks the push further down as well as
    // the make.
    h.store().createAfterHooks.push_back(
        {"", [](const zep::OnAfterCreate::Args&) { throw std::runtime_error("after hook broke"); }});
    const auto files = makeFiles("made");
    const auto sources = bw::test::makeTempDir("make-sources");
    writeFiles(sources, files);
    serveCreate(h, zep::RevisionFormat::archive, "m1", files);

    auto made = h.store()(
        makeRequest(sources, zep::RevisionFormat::archive, zep::FileStrategy::Move, zep::InstallPreference::Always),
        OperationsHarness::quietListener());
    try {
        made.future.get();
        ADD_FAILURE() << "the make went through";
    } catch (const zep::PackageException& e) {
        EXPECT_STREQ(e.what(), "Make error.");
        EXPECT_EQ(e.resource(), (zep::PackageException::Resource{"pkg", "m1"}));
        // The bare throw passes the exception being handled on to createFailureChain. It works
        // only inside this handler; with no exception active it would end the program.
        EXPECT_NE(createFailureChain([&] { throw; }).find("after hook broke"), std::string::npos);
    }
    const auto rows = bw::test::installedRows(h.database());
    ASSERT_EQ(rows.size(), 1u);  // recorded before the hooks ran
    EXPECT_EQ(bw::test::snapshot(h.hostDir()), OperationsHarness::treeOf(files));

    serveCreate(h, zep::RevisionFormat::archive, "p1", files);
    zep::Push push;
    // The failed make returned no instance, so the id is taken from its row.
    push.instance_id = rows.front().first;
    push.create_options = {zep::FileStrategy::Move, zep::InstallPreference::Never, false, zep::RevisionFormat::archive};
    auto pushed = h.store()(std::move(push), OperationsHarness::quietListener());
    try {
        pushed.future.get();
        ADD_FAILURE() << "the push went through";
    } catch (const zep::PackageException& e) {
        EXPECT_STREQ(e.what(), "Push error.");
        // A push error also names the instance, which existed before the operation started.
        EXPECT_EQ(e.instanceId(), rows.front().first);
        EXPECT_EQ(e.resource(), (zep::PackageException::Resource{"pkg", "p1"}));
    }
    EXPECT_EQ(bw::test::installedRows(h.database()), rows);  // Never: the row keeps its revision
}

// Writes `files` into `sources`; for a push, also installs them as r1 and returns that instance's id.
std::int64_t relocationSources(OperationsHarness& h, bool push, const RevisionFiles& files, const fs::path& sources) {
    writeFiles(sources, files);
    // A make has no instance yet. The 0 only fills the place, and relocatingCreate ignores it for
    // a make.
    if (!push) return 0;
    h.publish("r1", files);
    return h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get().id;
}

// A make of `sources`, or a push of instance `id` that moves every file one folder down (so the
// relocation has work to undo), both moving their files and installing the new revision.
zep::CreateResult relocatingCreate(OperationsHarness& h, bool push, std::int64_t id, const fs::path& sources) {
    // Both branches wait for the operation, so its failure is thrown from here and callers need no
    // handle.
    if (!push)
        return h
            .store()(makeRequest(sources, zep::RevisionFormat::archive, zep::FileStrategy::Move,
                                 zep::InstallPreference::Always),
                     OperationsHarness::quietListener())
            .future.get();
    zep::Push request;
    request.instance_id = id;
    // Empty but set: a push that gives paths must give variables too, or it is refused.
    request.variables = zep::VariableSources{};
    // Takes a.txt to moved/a.txt. With the destinations of the install, the files would already be
    // in place and a rollback would have nothing to restore.
    request.paths = zep::PathPatterns{{"${host_dir}/moved/${expr:**}", {allHostFiles}}};
    request.create_options = {zep::FileStrategy::Move, zep::InstallPreference::Always, false,
                              zep::RevisionFormat::archive};
    return h.store()(std::move(request), OperationsHarness::quietListener()).future.get();
}

// The row is written inside the relocation's transaction: when it is refused, the files go back.
TEST(CreateRowRefused, ARefusedRowUndoesTheRelocationAndTheFailureNamesTheRevision) {
    // Runs as a make, which inserts a row, and as a push, which updates one, since either
    // statement can be refused.
    const auto files = makeFiles("made");
    for (const bool push : {false, true}) {
        SCOPED_TRACE(push ? "push" : "make");
        OperationsHarness h;
        const auto sources = bw::test::makeTempDir("make-sources");
        const std::int64_t id = relocationSources(h, push, files, sources);
        // All three states are taken after the set-up and before the trigger, so they are exactly
        // what the rollback must bring back.
        const auto sourcesBefore = bw::test::treeWithModes(sources);
        const auto hostBefore = bw::test::treeWithModes(h.hostDir());
        const auto rowsBefore = bw::test::installedRows(h.database());
        serveCreate(h, zep::RevisionFormat::archive, "n1", files);
        // The trigger refuses the one statement this operation needs: UPDATE for a push, INSERT
        // for a make. RAISE(ABORT) fails that statement with the given text, which must turn up in
        // the failure chain.
        bw::test::executeSql(h.database(),
                             std::string("CREATE TRIGGER refuse_rows BEFORE ") + (push ? "UPDATE" : "INSERT") +
                                 " ON installed_packages BEGIN SELECT RAISE(ABORT, 'rows refused'); END;");

        const std::string failure = createFailureChain([&] { relocatingCreate(h, push, id, sources); });

        EXPECT_NE(failure.find(push ? "Push error." : "Make error."), std::string::npos) << failure;
        EXPECT_NE(failure.find("rows refused"), std::string::npos) << failure;
        // Unlike the refusals before the upload, this failure comes when the revision already
        // exists on the service.
        EXPECT_TRUE(createRequested(h));
        EXPECT_EQ(bw::test::treeWithModes(sources), sourcesBefore);
        EXPECT_EQ(bw::test::treeWithModes(h.hostDir()), hostBefore);
        EXPECT_EQ(bw::test::installedRows(h.database()), rowsBefore);
        // The store's list is checked beside the table, since a row that was refused may show up
        // in neither.
        EXPECT_EQ(h.store().list().size(), rowsBefore.size());
        if (push) EXPECT_EQ(h.store().list().at(id).package_revision_id, "r1");
        // No undo entries may be left, or a later recovery would find work for a relocation that
        // has already been rolled back.
        EXPECT_EQ(bw::test::pendingUndoRows(h.database()), 0);
        EXPECT_TRUE(h.leftovers().empty()) << h.leftoversText();
    }
}

// Past the commit mark the relocation stands. When only the finishing of its transaction fails
// (here the row actor's clean-up is refused), the package is installed as moved and recorded,
// the log says what failed, and a later start finishes the transaction.
TEST(CreateCommitFinish, AFailureAfterTheCommitMarkIsNoRelocationFailure) {
    // The opposite of a refused row: here the new state is already decided, so undoing the move
    // would leave the row and the files in disagreement.
    const auto files = makeFiles("made");
    for (const bool push : {false, true}) {
        SCOPED_TRACE(push ? "push" : "make");
        OperationsHarness h;
        const auto sources = bw::test::makeTempDir("make-sources");
        const std::int64_t id = relocationSources(h, push, files, sources);
        serveCreate(h, zep::RevisionFormat::archive, "n1", files);
        // Set only after relocationSources, so the install that prepares a push can still clean up
        // after itself.
        bw::test::executeSql(h.database(),
                             "CREATE TRIGGER keep_undo BEFORE DELETE ON pending_row_undo "
                             "BEGIN SELECT RAISE(ABORT, 'clean-up refused'); END;");

        bw::test::LogCapture log;
        const zep::CreateResult result = relocatingCreate(h, push, id, sources);

        // Falling back to a remote result here would tell the caller that nothing was installed
        // while the files have in fact moved.
        ASSERT_EQ(result.index(), 0u) << "reported as not installed";
        const auto& instance = std::get<0>(result);
        if (push) EXPECT_EQ(instance.id, id);
        EXPECT_EQ(instance.package_revision_id, "n1");
        EXPECT_TRUE(log.contains("[zep] The relocated files are in place, but finishing their transaction"));
        EXPECT_TRUE(log.contains("clean-up refused"));
        // These words belong to the message for a failed relocation, so their absence shows that
        // the error was not taken for one.
        EXPECT_FALSE(log.contains("relocating files"));
        // relocatingCreate sends a push's files one folder down, while a make puts them directly
        // into the host folder.
        const fs::path moved = push ? h.hostDir() / "moved" : h.hostDir();
        for (const auto& [name, content] : files) EXPECT_EQ(bw::test::readFile(moved / name), content) << name;
        if (!push) EXPECT_TRUE(regularFilesBelow(sources).empty());
        EXPECT_EQ(bw::test::installedRows(h.database()),
                  (std::vector<std::pair<std::int64_t, std::string>>{{instance.id, "n1"}}));
        EXPECT_EQ(h.store().list().at(instance.id).package_revision_id, "n1");

        // The operation kept its result and the transaction its journal; once the clean-up can be
        // done, the next start (or the next transaction of this run) finishes it forward.
        h.reopenStore();
        // Dropped only after the store was reopened, so the recovery below is the first that can
        // delete the undo entries.
        bw::test::executeSql(h.database(), "DROP TRIGGER keep_undo;");
        bw::test::recoverAsANewStart(h);
        EXPECT_EQ(bw::test::pendingUndoRows(h.database()), 0);
        // Finishing forward must leave the new revision in place; falling back to the state before
        // would show as r1 or as no row.
        EXPECT_EQ(bw::test::installedRows(h.database()),
                  (std::vector<std::pair<std::int64_t, std::string>>{{instance.id, "n1"}}));
        for (const auto& [name, content] : files) EXPECT_EQ(bw::test::readFile(moved / name), content) << name;
        EXPECT_TRUE(h.leftovers().empty()) << h.leftoversText();
    }
}

// args: base folder, service origin, the step to die at, the source folder.
BM_TEST_CHILD(makeCrash) {
    // Works on the parent's base folder and service instead of its own, so the parent can examine
    // what a killed run left behind.
    OperationsHarness h(args.at(0), args.at(1));
    bw::test::setKillStep(std::stol(args.at(2)));
    // Set only once the harness stands, so building it does not use up steps. The step number has
    // to be in place before the hook can fire.
    bw::bm::transactional::setStepHook(&bw::test::killStepPoint);
    try {
        h.store()(makeRequest(args.at(3), zep::RevisionFormat::archive, zep::FileStrategy::Move,
                              zep::InstallPreference::Always),
                  OperationsHarness::quietListener())
            .future.get();
    } catch (const std::exception&) {
        // A value of its own for a make that failed by exception, apart from the 0 of one that ran
        // through.
        return 3;
    }
    return 0;
}

TEST(MakeCrash, KilledAtEachJournalStepTheFilesAndTheRowAreBothBeforeOrBothAfter) {
    // Two files keep the kill loop short; the awkward names are the other tests' business.
    const RevisionFiles files = {{"a.txt", "made alpha"}, {"nested/b.txt", "made beta"}};
    // Both counters must end above zero. If only one state were seen, the kills would all have
    // fallen on one side of the commit and the test would prove little.
    int sawBefore = 0;
    int sawAfter = 0;
    // Optional, so each round can drop the old harness and build a new one; a round must not start
    // from files or rows of the last.
    std::optional<OperationsHarness> h;
    fs::path sources;
    bw::test::Tree sourcesBefore;
    bw::test::KillLoop loop;
    loop.child = "makeCrash";
    loop.prepare = [&](long) {
        h.reset();
        h.emplace();
        sources = h->base() / "sources";
        writeFiles(sources, files);
        // Taken anew in each round, as the sources are written again below a new base folder.
        sourcesBefore = bw::test::snapshot(sources);
        serveCreate(*h, zep::RevisionFormat::archive, "m1", files);
    };
    loop.args = [&](long step) {
        // The order has to match what makeCrash reads: base folder, service address, step, source
        // folder.
        return std::vector<std::string>{h->base().string(), h->server().url(), std::to_string(step), sources.string()};
    };
    loop.check = [&](long, int) {
        // Recovery comes first. A killed run may leave a half-done move, and only the state after
        // the next start has to be consistent.
        bw::test::recoverAsANewStart(*h);

        const auto rows = bw::test::installedRows(h->database());
        const auto host = bw::test::snapshot(h->hostDir());
        // Each state is tested as a whole: no row, an empty host folder and untouched sources, or
        // one row, all files in place and no sources. A mixture, such as a row without its files,
        // matches neither and fails.
        const bool before = rows.empty() && host.empty() && bw::test::snapshot(sources) == sourcesBefore;
        const bool after = rows.size() == 1 && rows[0].second == "m1" && host == OperationsHarness::treeOf(files) &&
                           regularFilesBelow(sources).empty();
        if (before)
            ++sawBefore;
        else if (after)
            ++sawAfter;
        else
            ADD_FAILURE() << "files and row disagree; rows: " << rows.size()
                          << ", files in the host folder: " << host.size();
        EXPECT_EQ(h->store().list().size(), rows.size());
        EXPECT_EQ(bw::test::pendingUndoRows(h->database()), 0);
    };
    EXPECT_GT(bw::test::killAtEveryStep(loop), 0);
    EXPECT_GT(sawBefore, 0);
    EXPECT_GT(sawAfter, 0);
}

// All cases share one installed instance. That works because a refused push must leave nothing
// behind, and the checks after each case confirm it.
TEST(PushRefusal, RequestsThatCannotBeServedFailBeforeAnyRevisionIsCreated) {
    OperationsHarness h;
    h.publish("r1", makeFiles("one"));
    const auto installed =
        h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get();
    serveCreate(h, zep::RevisionFormat::archive, "p1", makeFiles("one"));
    struct Case {
        const char* name;
        std::function<void(zep::Push&)> change;
        const char* expected;
    };
    const Case cases[] = {
        // Checked before the look-up: an unknown id does not change the answer.
        {"variables without paths",
         [](zep::Push& r) {
             // Two faults at once: the id is unknown and the paths are missing. The expected
             // message shows which check comes first.
             r.instance_id = 999;
             r.variables = zep::VariableSources{};
         },
         "Variables and paths must be set together."},
        {"paths without variables",
         [](zep::Push& r) {
             r.paths = zep::PathPatterns{{allHostFiles, {allHostFiles}}};
         },
         "Variables and paths must be set together."},
        {"unknown instance", [](zep::Push& r) { r.instance_id = 999; }, "Install instance doesnt exist."},
        {"no patterns",
         [](zep::Push& r) {
             // Both are set, so the pairing rule is met and the empty pattern list is what gets
             // refused.
             r.variables = zep::VariableSources{};
             r.paths = zep::PathPatterns{};
         },
         "Path patterns cannot be empty."},
        {"nothing matches",
         [](zep::Push& r) {
             r.variables = zep::VariableSources{};
             // The patterns are well formed and host_dir resolves, but the instance has no folder
             // "gone", so the push would be empty.
             r.paths = zep::PathPatterns{{"${host_dir}/gone/${expr:**}", {"${host_dir}/gone/${expr:**}"}}};
         },
         "Package contains no files."},
    };
    // Taken once for all cases, so a change slipped in by one of them would also show in those
    // after it.
    const auto tree = bw::test::treeWithModes(h.hostDir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zep::Push request;
        request.instance_id = installed.id;
        c.change(request);
        auto handle = h.store()(std::move(request), OperationsHarness::quietListener());
        const auto failure = createFailureChain([&] { handle.future.get(); });
        EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
        EXPECT_FALSE(createRequested(h));
        EXPECT_EQ(bw::test::treeWithModes(h.hostDir()), tree);
        EXPECT_EQ(bw::test::installedRows(h.database()),
                  (std::vector<std::pair<std::int64_t, std::string>>{{installed.id, "r1"}}));
    }
}

// Calls the environment step directly, without an upload, to see the flag and the variables that
// decide whether a make can install.
TEST(CreationEnvironment, CompleteOnlyWhenEveryVariableResolvesAndMissingSourcesFail) {
    OperationsHarness h;
    bw::test::LogCapture log;
    const zep::Requirements requirements({{"host.id", "H1"}}, {});
    const auto patterns = [](const std::string& destination, const std::string& source) {
        // The result is dereferenced without a check, so the two patterns passed in must form a
        // valid pair, with equal expressions.
        return *zep::makePatternMap({{zep::PatternValue(destination), {zep::PatternValue(source)}}});
    };

    zep::VariableSources resolved;
    resolved["src"] = zep::StringVariableSource("/data/sources");
    const auto complete =
        h.store().makeCreationEnvironment(requirements, resolved, patterns(allHostFiles, allSourceFiles));
    EXPECT_TRUE(complete.complete);
    EXPECT_TRUE(complete.environment.file_patterns.empty());
    // The second value is is_rewritten: a variable taken straight from its source counts as not
    // rewritten.
    EXPECT_EQ(complete.environment.variables.at("src"),
              (zep::InstallationEnvironment::Variable{"/data/sources", false}));
    // The request never set host_dir; the store adds it from its own host folder.
    EXPECT_EQ(complete.environment.variables.at("host_dir").value, h.hostDir().string());
    EXPECT_FALSE(log.contains("Incomplete installation environment created."));

    // Only a destination uses the unresolved one: a warning, no error.
    auto destinationOnly = resolved;
    // A source that does not resolve is an error, because there would be nothing to read. A
    // destination that does not resolve only rules out installing.
    destinationOnly["dst"] = unresolvable();
    const auto partial =
        h.store().makeCreationEnvironment(requirements, destinationOnly, patterns("${dst}/${expr:**}", allSourceFiles));
    EXPECT_FALSE(partial.complete);
    // An unresolved variable is left out altogether, not entered with an empty value.
    EXPECT_FALSE(partial.environment.variables.contains("dst"));
    for (const auto& [name, variable] : partial.environment.variables) EXPECT_FALSE(variable.is_rewritten) << name;
    EXPECT_TRUE(log.contains("Incomplete installation environment created."));
}

}  // namespace
