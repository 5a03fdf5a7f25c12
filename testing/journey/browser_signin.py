"""The browser of the day's organisation sign-in: headless Chromium driven
over its DevTools protocol by the suite's browser driver.

sign_in(start_url, login, password, seconds) opens the link that
`quillbeck login --no-browser` printed, signs in at the provider's pages as
the given account, gives consent, and clicks the button of the server's
confirmation page with the pointer, as a person does. It returns the text
of the page the browser ends on.

Until the suite's driver is there, it raises Pending: the scenario then
marks the step as pending and CTest reports the whole scenario as skipped,
never as passed.
"""


class Pending(Exception):
    pass


def sign_in(start_url, login, password, seconds):
    raise Pending("the headless-Chromium driver of the suite is not in this tree yet")
