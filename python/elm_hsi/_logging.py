"""Engine messages to Python's logging."""

import logging

logger = logging.getLogger("elm_hsi")


def engine_message(text):
    """Receives one message of the engine (called with the GIL held)."""
    logger.info("%s", text)
