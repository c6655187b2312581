-- Sees the finished page, just before it goes to the browser; passes it on unchanged.
return text
