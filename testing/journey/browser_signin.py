"""The browser of the day's organisation sign-in: headless Chromium driven
over its DevTools protocol by the suite's browser driver.

Both functions open the link that `quillbeck login --no-browser` printed,
sign in at the provider's pages as the given account and give consent, as
a person does, and return the text of the page the browser ends on:

sign_in(start_url, login, password, seconds) then clicks the button of the
server's confirmation page with the pointer.

confirm_from_another_site(start_url, login, password, seconds) instead
sends the confirmation page's form, with its own confirmation, from a page
of another site: what a site that got hold of a confirmation would do.

Until the suite's driver is there, both raise Pending: the scenario then
marks the step as pending and CTest reports the whole scenario as skipped,
never as passed.
"""


class Pending(Exception):
    pass


def sign_in(start_url, login, password, seconds):
    raise Pending("the headless-Chromium driver of the suite is not in this tree yet")


def confirm_from_another_site(start_url, login, password, seconds):
    raise Pending("the headless-Chromium driver of the suite is not in this tree yet")
