#!/usr/bin/python3
"""The "8k" cases against the speech services' copy of the rule.

Arguments: the cases file and the folder of the speech services."""
import json
import sys
import unittest

CASES, SERVICES = sys.argv[1], sys.argv[2]
sys.path.insert(0, SERVICES)
from sample_rate import recognition_rate  # noqa: E402


class SampleRateTest(unittest.TestCase):
    def test_only_the_exact_text_8k_is_8000_hz(self):
        with open(CASES, encoding='utf-8') as f:
            cases = json.load(f)
        self.assertGreater(len(cases), 5)
        for sample, rate in cases:
            with self.subTest(sample=sample):
                self.assertEqual(recognition_rate(sample), rate)
        # A session without the option at all.
        self.assertEqual(recognition_rate(None), 16000)


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1], verbosity=2)
