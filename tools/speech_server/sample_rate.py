"""The audio rate a recognition session's "sample" option asks for.

Only the exact text "8k" asks for 8000 Hz; "8K", "8000" and anything else
ask for 16000 Hz. The plug-in and the Java layer keep the same rule, and one
table of cases (tests/halvex/sample_rate_cases.json) checks all three."""


def recognition_rate(sample):
    return 8000 if sample == '8k' else 16000
