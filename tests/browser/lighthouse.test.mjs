// Lighthouse, as an outside auditor, over the five page states at the phone
// size: accessibility, best practices and SEO must be full marks. The
// performance figures are a benchmark (bench/lighthouse.mjs), not a test.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { PAGES, audit, launchAuditBrowser, startAuditStack } from './lib/lighthouse.mjs';

const CATEGORIES = ['accessibility', 'best-practices', 'seo'];
let stack;
let browser;

before(async () => {
  stack = await startAuditStack();
  browser = await launchAuditBrowser();
});
after(async () => {
  await browser?.close();
  await stack?.stop();
});

test('accessibility, best practices and SEO at 100 on every page', async () => {
  const report = [];
  for (const page of PAGES) {
    const { scores, lost, finalUrl } = await audit(browser, stack, page, CATEGORIES);
    // a signed-out visit that ended on the sign-in page would audit the wrong page
    assert.ok(finalUrl.includes('/' + page[1].split('?')[0]), `${page[0]} ended at ${finalUrl}`);
    report.push(`${page[0]}: ${CATEGORIES.map((c) => `${c} ${scores[c]}`).join(', ')}`);
    assert.deepEqual(lost, [], `${page[0]} loses points`);
  }
  console.log(report.join('\n'));
});
