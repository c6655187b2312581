-- Sees the page after it was fetched, before the browser sees it; passes it on unchanged.
return text
