"""The one error the emulator's services raise; the server renders it in each protocol's shape."""


class ApiError(Exception):
    """An AWS error reply: code, message and HTTP status (400 unless given).

    Statuses of 500 and above are the service's fault ("Receiver" in the Query protocol).
    """

    def __init__(self, code, message="", status=400):
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message
        self.status = status
