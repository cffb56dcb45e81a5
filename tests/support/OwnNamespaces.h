#pragma once

namespace TestSupport {

// The namespaces a test runs in beyond its own user namespace, in which it is root (its limits,
// such as the inotify watches, are its own).
struct OwnNamespaces {
    // A new PID namespace with its own /proc and mounts, in which the child is process 1 (it
    // adopts the orphans and chooses the next process id).
    bool pids = false;
    // A new network namespace, in which it holds CAP_NET_ADMIN.
    bool network = false;
    // A new mount namespace: what it mounts is its own and goes with it.
    bool mounts = false;
};

// Runs the current test again in a child of its own namespaces, for what a test may not do to
// the machine it shares.
enum class Namespaced {
    inside, // this is the child: the test goes on here
    ranOutside, // the child ran the test; its failures were reported here
    skippedInside, // the child skipped the test; its reason was printed here
    unavailable, // the system refused the namespaces
};
Namespaced runInOwnNamespaces(OwnNamespaces namespaces);

} // namespace TestSupport

// The first statement of a test that runs in namespaces of its own, given as the fields of
// OwnNamespaces (`.mounts = true`): in the parent it ends the test (skipped where namespaces are
// not available), in the child it lets the test go on.
#define CORVANE_TEST_IN_OWN_NAMESPACES(...)                                                                            \
    switch (TestSupport::runInOwnNamespaces({__VA_ARGS__})) {                                                          \
    case TestSupport::Namespaced::unavailable:                                                                         \
        GTEST_SKIP() << "the namespaces this test needs are not available here";                                       \
    case TestSupport::Namespaced::skippedInside:                                                                       \
        GTEST_SKIP() << "skipped in its own namespaces (the reason is above)";                                         \
    case TestSupport::Namespaced::ranOutside:                                                                          \
        return;                                                                                                        \
    case TestSupport::Namespaced::inside:                                                                              \
        break;                                                                                                         \
    }
