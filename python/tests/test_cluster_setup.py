"""The test cluster itself: real worker processes, reachable on loopback only."""

import unittest

from cluster_support import ClusterTestCase, listening_beyond_loopback


class LoopbackCluster(ClusterTestCase):
    def test_workers_are_processes_and_run_the_module(self):
        def probe():
            import os
            import vqpak
            return os.getpid(), vqpak.decompress(vqpak.compress(b"probe"))

        import os
        results = self.client.run(probe)
        self.assertEqual(len(results), self.n_workers)
        for pid, data in results.values():
            self.assertNotEqual(pid, os.getpid())
            self.assertEqual(data, b"probe")

    def test_nothing_listens_beyond_loopback(self):
        self.assertEqual(listening_beyond_loopback(), [])


if __name__ == "__main__":
    unittest.main()
